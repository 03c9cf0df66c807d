#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvel::testing {

// A real server started for a test, in its own process group, with its output
// in a log file. The destructor stops the group by the server's PID and reaps it.
class PeerProcess {
 public:
  // Fails (it does not skip) when the binary is missing.
  static Result<PeerProcess> Start(const std::vector<std::string>& argv);

  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&&) = delete;
  ~PeerProcess();

  pid_t Pid() const { return pid_; }
  // What the server wrote so far, for failure messages.
  std::string Log() const;

 private:
  PeerProcess(pid_t pid, std::string log_path) : pid_(pid), log_path_(std::move(log_path)) {}
  pid_t pid_ = -1;
  std::string log_path_;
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
