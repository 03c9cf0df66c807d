#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "tests/support/backend_process.h"
#ifdef _WIN32
#include "platform/windows/handles.h"
#endif

namespace korvel::testing {

// The korvel-backend program as this system starts, reads and stops it
// (backend_child_posix.cc, backend_child_windows.cc).
class BackendProcess::Child {
 public:
  // Starts `args` (the program first) with its standard output on a pipe to us
  // and its standard error shared with ours. A test that dies takes it along.
  static Result<std::unique_ptr<Child>> Spawn(const std::vector<std::string>& args);
  // Stops it if it still runs.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The first line it prints, without the line end; fails when it exits first
  // or prints none within `timeout`.
  Result<std::string> ReadFirstLine(std::chrono::milliseconds timeout);
  // Asks it to end and waits for it: its exit status, or -1 when it had to be
  // killed or was stopped already.
  int Stop();
  bool StopWasRequested() const { return stop_requested_; }

 private:
  Child() = default;
  bool stop_requested_ = false;
#ifdef _WIN32
  platform::windows::OwnedHandle job_;  // ends the program with us
  platform::windows::OwnedHandle stdout_read_;
  platform::windows::OwnedHandle process_;
  unsigned long id_ = 0;
#else
  int pid_ = 0;
  int stdout_read_ = -1;
#endif
};

}  // namespace korvel::testing
