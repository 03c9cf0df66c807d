#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace korvel {

// One blocked thread's wake-up: sources that change state call Notify on every
// subscribed waiter. A notification that arrives before Wait is not lost.
class Waiter {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    notified_ = true;
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return notified_; });
    notified_ = false;
  }
  // Returns false when `until` passed without a notification.
  bool WaitUntil(TimePoint until) {
    std::unique_lock lock(mu_);
    bool got = cv_.wait_until(lock, until, [&] { return notified_; });
    notified_ = false;
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// The subscriber list of a waitable source; guarded by the source's own mutex.
class WaiterList {
 public:
  void Add(Waiter* w) { list_.push_back(w); }
  void Remove(Waiter* w) { list_.erase(std::remove(list_.begin(), list_.end(), w), list_.end()); }
  void NotifyAll() {
    for (Waiter* w : list_) w->Notify();
  }

 private:
  std::vector<Waiter*> list_;
};

}  // namespace korvel
