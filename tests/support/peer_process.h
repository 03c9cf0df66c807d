#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvel::testing {

// A real server started for a test, in its own process group, with its output
// in a log file in its own directory. The destructor stops the group by the
// server's PID, reaps it and removes the directory.
class PeerProcess {
 public:
  // Fails (it does not skip) when the binary is missing. `dir` (made by
  // MakeTempDir, and possibly holding the server's configuration) becomes the
  // process's own; without one a new directory is made.
  static Result<PeerProcess> Start(const std::vector<std::string>& argv, std::string dir = "");

  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&&) = delete;
  ~PeerProcess();

  pid_t Pid() const { return pid_; }
  // What the server wrote so far, for failure messages.
  std::string Log() const;

 private:
  PeerProcess(pid_t pid, std::string dir) : pid_(pid), dir_(std::move(dir)) {}
  void stop();
  pid_t pid_ = -1;
  std::string dir_;
};

// A loopback port free for both TCP and UDP at the time of the call.
Result<uint16_t> FreeLoopbackPort();

// Waits until a socket listens on (TCP) or is bound to (UDP) 127.0.0.1:port, as
// the kernel's socket tables show, or the timeout passes.
Error WaitForTcpListener(uint16_t port, std::chrono::milliseconds timeout);
Error WaitForUdpSocket(uint16_t port, std::chrono::milliseconds timeout);

// A fresh directory under the system's temporary directory.
std::string MakeTempDir();

}  // namespace korvel::testing
