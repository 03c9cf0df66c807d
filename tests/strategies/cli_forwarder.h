#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

// A local forwarder made of korvel-cli, as a person would put a real client in
// front of it: a loopback port where every accepted connection becomes the
// standard input and output of its own `korvel-cli dial --transport CONFIG
// TARGET`. Each command is stopped by its PID, and reaped, when the forwarder is
// destroyed; what the commands wrote to standard error is kept for messages.
class CliForwarder {
 public:
  CliForwarder(std::string cli, std::string config, std::string target);
  ~CliForwarder();
  CliForwarder(const CliForwarder&) = delete;
  CliForwarder& operator=(const CliForwarder&) = delete;

  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The standard error of every command started so far.
  std::string Errors() const;

 private:
  void acceptLoop();

  std::string cli_, config_, target_, dir_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<pid_t> pids_;
};

}  // namespace korvel::testing
