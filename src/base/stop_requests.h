#pragma once

#include <functional>

namespace korvel {

// Turns the user's requests to end the program into one call of `on_stop`, on a
// thread of its own, while the object lives: SIGINT and SIGTERM on Linux; Ctrl-C,
// Ctrl-Break, the console closing, log-off and shut-down on Windows. Make it
// before the program starts any other thread: on POSIX the stop signals are
// blocked for every thread started afterwards, so that only this object's thread
// receives them.
class StopRequests {
 public:
  explicit StopRequests(std::function<void()> on_stop);
  // On Windows, a console closing or a log-off waits for this: the system ends the
  // process as soon as its handler returns, and the tunnel must come down first.
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

 private:
  struct State;
  State* state_;
};

}  // namespace korvel
