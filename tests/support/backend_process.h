#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace korvel::testing {

// A korvel-backend process on a free loopback port, stopped when destroyed (on
// Linux by SIGTERM to its PID, on Windows by the console's Ctrl-Break to its own
// process group; then waited for).
class BackendProcess {
 public:
  struct Options {
    std::string binary;        // path of korvel-backend
    std::string db_path;       // SQLite file
    std::string servers_path;  // optional servers file
  };

  // Starts the program with --listen 127.0.0.1:0 and waits for the line that
  // names its port.
  static Result<std::unique_ptr<BackendProcess>> Start(const Options& options);

  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string BaseURL() const;

  // Stops the process now and waits for it: its exit status, or -1 when it had
  // to be killed or was stopped already.
  int Stop();
  // Whether the last Stop could ask the program to end rather than kill it:
  // always on Linux (SIGTERM). On Windows the request is a console event, which
  // a test without a console cannot send (Wine with no display gives it none).
  bool StopWasRequested() const;

 private:
  class Child;  // the running program, as each system holds it
  BackendProcess(std::unique_ptr<Child> child, int port);
  std::unique_ptr<Child> child_;
  int port_;
};

}  // namespace korvel::testing
