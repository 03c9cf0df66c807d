#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/socket_system.h"

namespace korvel::platform {

// The calling thread's wake-up: an eventfd that ppoll waits on beside the socket.
class ThreadWaker {
 public:
  ThreadWaker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), errnum_(fd_ < 0 ? errno : 0) {}
  ~ThreadWaker() {
    if (fd_ >= 0) ::close(fd_);
  }
  ThreadWaker(const ThreadWaker&) = delete;
  ThreadWaker& operator=(const ThreadWaker&) = delete;
  int fd() const { return fd_; }
  int errnum() const { return errnum_; }

  void Notify() {
    notified_.store(true, std::memory_order_release);
    (void)::eventfd_write(fd_, 1);
  }
  // The last wait saw the eventfd readable.
  void Saw(bool signalled) { signalled_ = signalled; }
  // Clears a wake-up. Reads the eventfd only when it was seen readable or
  // someone notified it since the last drain: almost every wait ends because
  // the socket became ready, and the read would then be a system call on the
  // way of the data for nothing. A notification whose write lands just after
  // the drain makes the next wait return once early, see it, and drain it.
  void Drain() {
    const bool notified = notified_.exchange(false, std::memory_order_acquire);
    const bool seen = std::exchange(signalled_, false);
    if (!notified && !seen) return;
    eventfd_t value;
    (void)::eventfd_read(fd_, &value);
  }

 private:
  int fd_;
  int errnum_;
  std::atomic<bool> notified_{false};
  bool signalled_ = false;  // only its own thread touches it
};

Error SocketError(std::string_view op, SystemCode code) { return Error::FromErrno(op, code); }

bool WouldBlock(SystemCode code) { return code == EAGAIN || code == EWOULDBLOCK; }
bool Interrupted(SystemCode code) { return code == EINTR; }
bool ConnectStarted(SystemCode code) { return code == EINPROGRESS || code == EINTR; }
bool AcceptSkips(SystemCode code) { return code == EINTR || code == ECONNABORTED; }

Result<NativeSocket> OpenSocket(int family, int type) {
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("socket", errno);
  return fd;
}

void CloseSocket(NativeSocket s) { ::close(s); }

SystemCode SysConnect(NativeSocket s, const SockAddr& to) {
  return ::connect(s, to.get(), to.len) == 0 ? 0 : errno;
}

Result<bool> ConnectOutcome(NativeSocket s) {
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
    return Error::FromErrno("getsockopt", errno);
  }
  if (soerr == EINPROGRESS || soerr == EALREADY || soerr == EINTR) return false;
  if (soerr != 0) return Error::FromErrno("connect", soerr);
  // Woken without an error: connected only if the peer is known by now.
  SockAddr peer;
  peer.len = sizeof peer.storage;
  if (::getpeername(s, peer.get(), &peer.len) == 0) return true;
  if (errno == ENOTCONN) return false;
  return Error::FromErrno("getpeername", errno);
}

SystemCode SysBind(NativeSocket s, const SockAddr& local) {
  return ::bind(s, local.get(), local.len) == 0 ? 0 : errno;
}

SystemCode SysListen(NativeSocket s, int backlog) { return ::listen(s, backlog) == 0 ? 0 : errno; }

AcceptResult SysAccept(NativeSocket listener) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return {-1, errno};
  return {fd, 0};
}

SystemCode SysShutdown(NativeSocket s, IoDirection half) {
  return ::shutdown(s, half == IoDirection::kRead ? SHUT_RD : SHUT_WR) == 0 ? 0 : errno;
}

SysResult SysRecv(NativeSocket s, Bytes buf) {
  ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
  if (n < 0) return {0, errno};
  return {static_cast<size_t>(n), 0};
}

SysResult SysSendGather(NativeSocket s, std::span<const ConstBytes> parts) {
  iovec iov[4];
  size_t count = 0;
  for (ConstBytes part : parts.first(std::min(parts.size(), std::size(iov)))) {
    iov[count++] = {const_cast<uint8_t*>(part.data()), part.size()};
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  ssize_t n = ::sendmsg(s, &msg, MSG_NOSIGNAL);
  if (n < 0) return {0, errno};
  return {static_cast<size_t>(n), 0};
}

DatagramResult SysRecvDatagram(NativeSocket s, Bytes buf, SockAddr* from) {
  SockAddr ignored;
  SockAddr* addr = from != nullptr ? from : &ignored;
  addr->len = sizeof addr->storage;
  // With MSG_TRUNC the result is the datagram's real length, which tells a
  // datagram that filled the buffer exactly from one that did not fit.
  ssize_t n = ::recvfrom(s, buf.data(), buf.size(), MSG_TRUNC, addr->get(), &addr->len);
  if (n < 0) return {0, false, errno};
  const size_t got = static_cast<size_t>(n);
  if (got > buf.size()) return {buf.size(), true, 0};
  return {got, false, 0};
}

SysResult SysSendDatagram(NativeSocket s, ConstBytes buf, const SockAddr* to) {
  ssize_t n = to != nullptr ? ::sendto(s, buf.data(), buf.size(), MSG_NOSIGNAL, to->get(), to->len)
                            : ::send(s, buf.data(), buf.size(), MSG_NOSIGNAL);
  if (n < 0) return {0, errno};
  return {static_cast<size_t>(n), 0};
}

Result<int> GetIntSocketOption(NativeSocket s, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(s, level, name, &value, &len) != 0) {
    return Error::FromErrno("getsockopt", errno);
  }
  return value;
}

Error SetIntSocketOption(NativeSocket s, int level, int name, int value) {
  if (::setsockopt(s, level, name, &value, sizeof value) != 0) {
    return Error::FromErrno("setsockopt", errno);
  }
  return Error();
}

Error PrepareTcpSocket(NativeSocket) { return Error(); }

// A listener restarted at once must not fail while its old connections linger
// in TIME_WAIT.
Error PrepareListeningSocket(NativeSocket s) {
  return SetIntSocketOption(s, SOL_SOCKET, SO_REUSEADDR, 1);
}

Error PrepareUnboundUdpSocket(NativeSocket) { return Error(); }

Result<ThreadWaker*> CurrentThreadWaker() {
  thread_local ThreadWaker waker;
  if (waker.fd() < 0) return Error::FromErrno("eventfd", waker.errnum());
  return &waker;
}

void NotifyWaker(ThreadWaker* waker) { waker->Notify(); }

void DrainWaker(ThreadWaker* waker) { waker->Drain(); }

Error WaitReady(NativeSocket s, IoDirection dir, ThreadWaker* waker, TimePoint deadline) {
  timespec ts;
  const timespec* timeout = nullptr;
  if (deadline != kNoDeadline) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::nanoseconds(0);
    ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    timeout = &ts;
  }
  const short events = dir == IoDirection::kRead ? POLLIN : POLLOUT;
  pollfd fds[2] = {{s, events, 0}, {waker->fd(), POLLIN, 0}};
  if (::ppoll(fds, 2, timeout, nullptr) < 0) {
    waker->Saw(true);  // unknown: drain to be sure
    if (errno != EINTR) return Error::FromErrno("ppoll", errno);
    return Error();
  }
  waker->Saw((fds[1].revents & POLLIN) != 0);
  return Error();
}

}  // namespace korvel::platform
