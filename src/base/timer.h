#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"

namespace korvel {

namespace detail {
struct TimerState;
}

// A one-shot timer on the process-wide timer service (one thread and a heap, so
// thousands of timers cost no thread each). The callback runs as a task of its
// own, never on the timer thread. Copies of a Timer refer to the same timer.
class Timer {
 public:
  Timer() = default;

  // Stops the timer; true if this prevented the callback from being started.
  bool Stop() const;
  // Re-arms the timer to fire `d` from now; true if it was still armed before.
  bool Reset(Duration d) const;

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend Timer AfterFunc(Duration, std::function<void()>);
  std::shared_ptr<detail::TimerState> state_;
};

// Starts `fn` as a task after `d`. The timer keeps `fn` for later Resets, so `fn`
// must not hold a strong reference to whatever owns the Timer (that would be a
// cycle); capture a weak one.
Timer AfterFunc(Duration d, std::function<void()> fn);

}  // namespace korvel
