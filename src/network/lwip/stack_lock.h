#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "korvel_lwip_port.h"

namespace korvel::network::lwip {

// A condition to wait for under the stack lock (StackGuard::Wait). It has a
// lock of its own, so that a waiter can let go of the stack lock and still
// look for posted work (see StackGuard::Posted) before it sleeps. A
// notification takes that lock first: a waiter that has let go of the stack
// lock but is not asleep yet is not missed.
class StackCondition {
 public:
  void notify_one() {
    { std::lock_guard lock(mu_); }
    cv_.notify_one();
  }
  void notify_all() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

 private:
  friend class StackGuard;
  std::mutex mu_;
  std::condition_variable cv_;
};

// lwIP runs without threads of its own (NO_SYS), so one process-wide lock guards
// every call into it: input, timers, the operations of the stack-side TCP
// connections and UDP flows, and close. It is the outermost lock of the data
// path. The lock also sets the flag that lwIP's LWIP_ASSERT_CORE_LOCKED checks,
// so a call into lwIP without it stops the program at once.
//
// A thread that finds the lock taken may leave work for its holder instead of
// waiting for it (Posted): the holder runs it before it lets go, so the thread
// goes back to its own work without a sleep and a wake-up.
class StackGuard {
 public:
  StackGuard() : lock_(mutex()) { acquired(); }
  // Takes the lock only if nobody holds it; see owns().
  explicit StackGuard(std::try_to_lock_t) : lock_(mutex(), std::try_to_lock) {
    if (owns()) acquired();
  }
  ~StackGuard() {
    if (owns()) letGo();
  }
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;

  bool owns() const { return lock_.owns_lock(); }

  // Waits on `cv`, letting go of the stack lock meanwhile. May return without
  // a notification: the caller checks its condition again.
  void Wait(StackCondition& cv);

  // Wakes a waiter on `cv` (one, or all) once the current holder lets go of the
  // lock. Notified under the lock, the waiter would wake only to find the lock
  // still held and sleep again on it: a second wake-up and two more system
  // calls on the way of the data. `owner` keeps `cv` alive until then. Stack
  // lock held.
  static void WakeOnRelease(StackCondition& cv, bool all, std::shared_ptr<void> owner);

  // Runs, with the lock still held, each time a holder lets go of it: the
  // end of whatever stack call produced output, so packets held back to be
  // sent together go out now. Set once, under the lock.
  static void SetOnRelease(void (*hook)()) { onRelease_ = hook; }

  // Runs work that threads left for the lock's holder; called with the lock
  // held, after Posted. Set once, under the lock.
  static void SetPostedWork(void (*run)()) { postedWork_ = run; }
  // Called by a thread that has just left work for the holder (without the
  // lock): runs it here when the lock is free, and otherwise leaves it to the
  // holder, which looks for posted work each time it lets go of the lock.
  static void Posted();

 private:
  struct Wake {
    StackCondition* cv = nullptr;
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
  void acquired() {
    korvel_lwip_stack_lock_held = 1;
    runPosted();
  }
  // True when it ran posted work.
  static bool runPosted() {
    if (!posted_.load(std::memory_order_relaxed) || !posted_.exchange(false) ||
        postedWork_ == nullptr) {
      return false;
    }
    postedWork_();
    return true;
  }
  // Flushes what the hold produced, lets go of the lock, delivers the wakes,
  // and takes the lock again for work posted meanwhile, as long as there is.
  void letGo();
  static void release() {
    if (onRelease_ != nullptr) onRelease_();
  }
  static void deliverWakesNow();
  static inline void (*onRelease_)() = nullptr;
  static inline void (*postedWork_)() = nullptr;
  // Set by Posted, cleared by the holder that runs the work.
  static inline std::atomic<bool> posted_{false};
  // Guarded by the lock itself.
  static Wakes wakes_;
  static size_t wakeCount_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace korvel::network::lwip
