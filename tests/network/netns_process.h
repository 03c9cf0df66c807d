#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace korvel::network::testing {

// A program running in the background for a test, started directly (no shell)
// with its standard output and error captured, and stopped by its PID: SIGTERM,
// then SIGKILL if it does not end within a few seconds.
class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> Start(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until the output contains `text`; false after `timeout` or when the
  // program ended first.
  bool WaitForOutput(const std::string& text, Duration timeout);
  // Stops the program (if it still runs) and returns its exit status, or -1
  // when a signal ended it.
  int Stop();
  // Waits for the program to end by itself and for the last of its output.
  int Wait();
  std::string Output() const;
  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int outFd);
  void collect();
  int reap(int status);

  pid_t pid_;
  int outFd_;
  bool stopped_ = false;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
};

// Runs a program to its end; its exit status and its output.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult RunCommand(const std::vector<std::string>& argv);

}  // namespace korvel::network::testing
