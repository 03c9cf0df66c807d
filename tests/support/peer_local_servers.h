#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

// A TCP server on a loopback port that runs `handler` on every accepted
// connection (a blocking descriptor it must not close), each on its own thread.
// The destructor stops accepting and waits for the handlers.
class LoopbackTcpServer {
 public:
  explicit LoopbackTcpServer(std::function<void(int fd)> handler);
  ~LoopbackTcpServer();
  LoopbackTcpServer(const LoopbackTcpServer&) = delete;
  LoopbackTcpServer& operator=(const LoopbackTcpServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> handlers_;
  std::vector<int> conns_;
};

// A UDP server on a loopback port that answers every datagram with "echo:" and
// the datagram.
class LoopbackUdpEcho {
 public:
  LoopbackUdpEcho();
  ~LoopbackUdpEcho();
  LoopbackUdpEcho(const LoopbackUdpEcho&) = delete;
  LoopbackUdpEcho& operator=(const LoopbackUdpEcho&) = delete;

  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread worker_;
};

// A socket of `type` bound to a free loopback port, written to `port`; aborts
// when none can be had.
int BindLoopback(int type, uint16_t* port);

// Helpers for handlers.
bool WriteAllFd(int fd, const void* data, size_t n);
// Reads until the peer ends its side; returns everything read.
std::string ReadToEndFd(int fd);

}  // namespace korvel::testing
