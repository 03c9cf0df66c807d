#pragma once

#include <functional>

namespace korvel::backend {

// Turns the user's requests to stop a console program (Ctrl-C, SIGTERM; on Windows also
// the console window closing) into one call of `on_stop`, on a thread of its own, while
// the object lives. Make it before the program starts any other thread: on POSIX the
// stop signals are blocked for every thread started afterwards, so that only this
// object's thread receives them.
class StopRequests {
 public:
  explicit StopRequests(std::function<void()> on_stop);
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

 private:
  struct State;
  State* state_;
};

}  // namespace korvel::backend
