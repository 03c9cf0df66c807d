#pragma once

#include <functional>
#include <memory>

namespace korvel::shell {

// Turns the user's requests to end the program into one call of `stop`: SIGINT
// and SIGTERM on Linux; Ctrl-C, Ctrl-Break and the console closing on Windows.
// Create it on the main thread before any other thread exists, so that no other
// thread takes those signals.
class StopRequests {
 public:
  StopRequests();
  // Stops watching; a request that arrives later ends the process the usual way.
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Starts watching; `stop` runs at most once, on a thread of its own.
  void Watch(std::function<void()> stop);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvel::shell
