#include "network/lwip/stack_lock.h"

namespace korvel::network::lwip {

StackGuard::Wakes StackGuard::wakes_;
size_t StackGuard::wakeCount_ = 0;

std::mutex& StackGuard::mutex() {
  static std::mutex* mu = new std::mutex;  // lives as long as lwIP's global state
  return *mu;
}

void StackGuard::WakeOnRelease(std::condition_variable& cv, bool all, std::shared_ptr<void> owner) {
  for (size_t i = 0; i < wakeCount_; ++i) {
    if (wakes_[i].cv == &cv) {
      wakes_[i].all = wakes_[i].all || all;
      return;
    }
  }
  if (wakeCount_ == wakes_.size()) {
    // A hold that wakes this many connections gains nothing from waiting.
    Wake{&cv, all, nullptr}.deliver();
    return;
  }
  wakes_[wakeCount_++] = Wake{&cv, all, std::move(owner)};
}

void StackGuard::deliverWakesNow() {
  for (size_t i = 0; i < wakeCount_; ++i) {
    wakes_[i].deliver();
    wakes_[i] = Wake{};
  }
  wakeCount_ = 0;
}

}  // namespace korvel::network::lwip
