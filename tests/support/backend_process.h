#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace korvel::testing {

// A korvel-backend process on a free loopback port, stopped by its PID (SIGTERM,
// then waited for) when destroyed.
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
  pid_t pid() const { return pid_; }

  // Stops the process now; returns its exit status (or -1).
  int Stop();

 private:
  BackendProcess(pid_t pid, int port) : pid_(pid), port_(port) {}
  pid_t pid_;
  int port_;
};

}  // namespace korvel::testing
