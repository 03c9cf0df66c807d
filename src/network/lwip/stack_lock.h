#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "korvel_lwip_port.h"

namespace korvel::network::lwip {

// lwIP runs without threads of its own (NO_SYS), so one process-wide lock guards
// every call into it: input, timers, the operations of the stack-side TCP
// connections and UDP flows, and close. It is the outermost lock of the data
// path. The lock also sets the flag that lwIP's LWIP_ASSERT_CORE_LOCKED checks,
// so a call into lwIP without it stops the program at once.
class StackGuard {
 public:
  StackGuard() : lock_(mutex()) { korvel_lwip_stack_lock_held = 1; }
  ~StackGuard() {
    release();
    korvel_lwip_stack_lock_held = 0;
    if (wakeCount_ == 0) return;
    // Taken out while the lock is still held, delivered once it is not.
    Wakes wakes;
    const size_t count = std::exchange(wakeCount_, 0);
    for (size_t i = 0; i < count; ++i) wakes[i] = std::move(wakes_[i]);
    lock_.unlock();
    for (size_t i = 0; i < count; ++i) wakes[i].deliver();
  }
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;

  // Waits on `cv`, letting go of the stack lock meanwhile.
  void Wait(std::condition_variable& cv) {
    release();
    deliverWakesNow();
    korvel_lwip_stack_lock_held = 0;
    cv.wait(lock_);
    korvel_lwip_stack_lock_held = 1;
  }

  // Wakes a waiter on `cv` (one, or all) once the current holder lets go of the
  // lock. Notified under the lock, the waiter would wake only to find the lock
  // still held and sleep again on it: a second wake-up and two more system
  // calls on the way of the data. `owner` keeps `cv` alive until then. Stack
  // lock held.
  static void WakeOnRelease(std::condition_variable& cv, bool all, std::shared_ptr<void> owner);

  // Runs, with the lock still held, each time a holder lets go of it: the
  // end of whatever stack call produced output, so packets held back to be
  // sent together go out now. Set once, under the lock.
  static void SetOnRelease(void (*hook)()) { onRelease_ = hook; }

 private:
  struct Wake {
    std::condition_variable* cv = nullptr;
    bool all = false;
    std::shared_ptr<void> owner;
    void deliver() const {
      if (all) {
        cv->notify_all();
      } else {
        cv->notify_one();
      }
    }
  };
  using Wakes = std::array<Wake, 16>;

  static std::mutex& mutex();
  static void release() {
    if (onRelease_ != nullptr) onRelease_();
  }
  static void deliverWakesNow();
  static inline void (*onRelease_)() = nullptr;
  // Guarded by the lock itself.
  static Wakes wakes_;
  static size_t wakeCount_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace korvel::network::lwip
