/*
 * Loopback sockets and small servers that give a test something real to talk to. Both servers bind
 * through BindLoopback in their constructors, so the port is known before any thread runs, and
 * then serve with blocking calls on a thread of their own. Destruction keeps one order: shut the
 * descriptor down to wake the thread, join it, then close.
 */
#include "tests/support/peer_local_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace korvel::testing {

int BindLoopback(int type, uint16_t* port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Panic("cannot bind a loopback test socket");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

bool WriteAllFd(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // send may take only part of the data: if 4 of 10 bytes go out, the next round offers the
    // other 6. MSG_NOSIGNAL makes a vanished peer a false result instead of a SIGPIPE.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string ReadToEndFd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

LoopbackTcpServer::LoopbackTcpServer(std::function<void(int fd)> handler) {
  listen_fd_ = BindLoopback(SOCK_STREAM, &port_);
  listen(listen_fd_, 64);
  acceptor_ = std::thread([this, handler = std::move(handler)] {
    for (;;) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      handlers_.emplace_back([fd, &handler] { handler(fd); });
    }
  });
}

LoopbackTcpServer::~LoopbackTcpServer() {
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  // The acceptor has ended, so neither list can grow any more. Connections are closed only after
  // the joins, so no handler is left holding a reused descriptor number.
  std::lock_guard lock(mu_);
  // Wake handlers still blocked on a connection the test left open.
  for (int fd : conns_) shutdown(fd, SHUT_RDWR);
  for (std::thread& t : handlers_) t.join();
  for (int fd : conns_) close(fd);
}

LoopbackUdpEcho::LoopbackUdpEcho() {
  fd_ = BindLoopback(SOCK_DGRAM, &port_);
  worker_ = std::thread([this] {
    char buf[65536];
    for (;;) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      // Receiving at offset 5 leaves room for the prefix, so the 3 bytes "abc" go back as the 8
      // bytes "echo:abc".
      ssize_t n =
          recvfrom(fd_, buf + 5, sizeof buf - 5, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // shut down (a zero-length datagram is not used by the tests)
      std::memcpy(buf, "echo:", 5);
      sendto(fd_, buf, static_cast<size_t>(n) + 5, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

LoopbackUdpEcho::~LoopbackUdpEcho() {
  shutdown(fd_, SHUT_RDWR);
  worker_.join();
  close(fd_);
}

}  // namespace korvel::testing
