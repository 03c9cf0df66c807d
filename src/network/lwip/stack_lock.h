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
  ~StackGuard() { unlockAndSend(); }
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;

  // Waits on `cv`, letting go of the stack lock meanwhile. Returns at once,
  // as a spurious wake-up would, after sending output held back by this
  // holder; callers wait in a loop that checks their condition anyway.
  void Wait(std::condition_variable& cv) {
    const bool claimed = claim_ != nullptr && claim_();
    korvel_lwip_stack_lock_held = 0;
    if (claimed) {
      lock_.unlock();
      send_();
      lock_.lock();
    } else {
      cv.wait(lock_);
    }
    korvel_lwip_stack_lock_held = 1;
  }

  // Output held back while the lock was held (packets to be sent together)
  // leaves when a holder lets go of it: `claim`, with the lock still held,
  // takes it over and returns whether there is any; `send` sends it right
  // after the lock is released, so that the next holder can already run the
  // stack. Set once, under the lock.
  static void SetOutputHooks(bool (*claim)(), void (*send)()) {
    claim_ = claim;
    send_ = send;
  }

 private:
  static std::mutex& mutex();
  void unlockAndSend() {
    const bool claimed = claim_ != nullptr && claim_();
    korvel_lwip_stack_lock_held = 0;
    lock_.unlock();
    if (claimed) send_();
  }
  static inline bool (*claim_)() = nullptr;
  static inline void (*send_)() = nullptr;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace korvel::network::lwip
