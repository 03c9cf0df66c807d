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
  ~StackGuard() { korvel_lwip_stack_lock_held = 0; }
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;

  // Waits on `cv`, letting go of the stack lock meanwhile.
  void Wait(std::condition_variable& cv) {
    korvel_lwip_stack_lock_held = 0;
    cv.wait(lock_);
    korvel_lwip_stack_lock_held = 1;
  }

 private:
  static std::mutex& mutex();
  std::unique_lock<std::mutex> lock_;
};

}  // namespace korvel::network::lwip
