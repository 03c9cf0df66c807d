#include "network/lwip/stack_lock.h"

namespace korvel::network::lwip {

StackGuard::Wakes StackGuard::wakes_;
size_t StackGuard::wakeCount_ = 0;

std::mutex& StackGuard::mutex() {
  static std::mutex* mu = new std::mutex;  // lives as long as lwIP's global state
  return *mu;
}

void StackGuard::letGo() {
  for (;;) {
    release();
    korvel_lwip_stack_lock_held = 0;
    if (wakeCount_ == 0) {
      lock_.unlock();
    } else {
      // Taken out while the lock is still held, delivered once it is not.
      Wakes wakes;
      const size_t count = std::exchange(wakeCount_, 0);
      for (size_t i = 0; i < count; ++i) wakes[i] = std::move(wakes_[i]);
      lock_.unlock();
      for (size_t i = 0; i < count; ++i) wakes[i].deliver();
    }
    // A thread that posted work while we held the lock counts on this look;
    // the fence pairs with the one in Posted, so that either its attempt to
    // take the lock succeeded or we see its flag.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!posted_.load(std::memory_order_relaxed) || !lock_.try_lock()) return;
    acquired();
  }
}

void StackGuard::Wait(StackCondition& cv) {
  // Posted work may be what the caller waits for (a packet that ends the
  // stream, room in the send buffer): it looks at its condition again.
  if (runPosted()) return;
  release();
  deliverWakesNow();
  std::unique_lock waiting(cv.mu_);
  korvel_lwip_stack_lock_held = 0;
  lock_.unlock();
  // As in letGo: work posted while we held the lock is ours to run, so we do
  // not sleep on it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!posted_.load(std::memory_order_relaxed)) cv.cv_.wait(waiting);
  waiting.unlock();
  lock_.lock();
  acquired();
}

void StackGuard::Posted() {
  posted_.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  StackGuard guard(std::try_to_lock);
}

void StackGuard::WakeOnRelease(StackCondition& cv, bool all, std::shared_ptr<void> owner) {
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
