#pragma once

#include <condition_variable>
#include <mutex>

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
  }
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;

  // Waits on `cv`, letting go of the stack lock meanwhile.
  void Wait(std::condition_variable& cv) {
    release();
    korvel_lwip_stack_lock_held = 0;
    cv.wait(lock_);
    korvel_lwip_stack_lock_held = 1;
  }

  // Runs, with the lock still held, each time a holder lets go of it: the
  // end of whatever stack call produced output, so packets held back to be
  // sent together go out now. Set once, under the lock.
  static void SetOnRelease(void (*hook)()) { onRelease_ = hook; }

 private:
  static std::mutex& mutex();
  static void release() {
    if (onRelease_ != nullptr) onRelease_();
  }
  static inline void (*onRelease_)() = nullptr;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace korvel::network::lwip
