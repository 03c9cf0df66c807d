#include <mswsock.h>

#include <algorithm>
#include <climits>

#include "platform/socket_headers.h"
#include "platform/socket_system.h"
#include "platform/windows/winsock.h"

// Waiting uses select() rather than WSAPoll: WSAPoll on Windows 10 before
// version 2004 never reports a non-blocking connect that fails (it waits out the
// whole time-out), while select() reports it in the exception set on every
// version. select() takes any SOCKET value (a Windows fd_set is a list, not a
// bitmap), and a wait here only ever involves two sockets.
//
// The thread's wake-up is a loopback UDP socket connected to itself: select()
// waits on sockets only, never on events, and one datagram makes it readable.
// An event-based wait (WSAEventSelect) would not do: it binds one event to a
// socket, while a reader and a writer on different threads each need their own.

namespace korvel::platform {

using windows::WinsockError;

class ThreadWaker {
 public:
  ThreadWaker() { err_ = open(); }
  ~ThreadWaker() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  ThreadWaker(const ThreadWaker&) = delete;
  ThreadWaker& operator=(const ThreadWaker&) = delete;

  const Error& err() const { return err_; }
  SOCKET socket() const { return s_; }

 private:
  Error open() {
    auto s = OpenSocket(AF_INET, SOCK_DGRAM);
    if (!s) return s.error();
    s_ = static_cast<SOCKET>(*s);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof self;
    if (::bind(s_, reinterpret_cast<sockaddr*>(&self), len) == SOCKET_ERROR ||
        ::getsockname(s_, reinterpret_cast<sockaddr*>(&self), &len) == SOCKET_ERROR ||
        ::connect(s_, reinterpret_cast<sockaddr*>(&self), len) == SOCKET_ERROR) {
      return WinsockError("wake-up socket", ::WSAGetLastError());
    }
    return Error();
  }

  SOCKET s_ = INVALID_SOCKET;
  Error err_;
};

namespace {

SystemCode lastCode() { return ::WSAGetLastError(); }

int clampedLength(size_t n) { return static_cast<int>(std::min<size_t>(n, INT_MAX)); }

Error setNonBlockingAndPrivate(SOCKET s) {
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) == SOCKET_ERROR) {
    return WinsockError("ioctlsocket", lastCode());
  }
  // Child processes (netsh, PowerShell) must not keep our sockets open.
  (void)::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return Error();
}

}  // namespace

Error SocketError(std::string_view op, SystemCode code) { return WinsockError(op, code); }

bool WouldBlock(SystemCode code) { return code == WSAEWOULDBLOCK; }
bool Interrupted(SystemCode code) { return code == WSAEINTR; }
bool ConnectStarted(SystemCode code) {
  return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS || code == WSAEINTR;
}
// Windows reports a connection reset before it was accepted as WSAECONNRESET.
bool AcceptSkips(SystemCode code) {
  return code == WSAEINTR || code == WSAECONNRESET || code == WSAECONNABORTED;
}

Result<NativeSocket> OpenSocket(int family, int type) {
  if (Error err = windows::StartWinsock()) return Error::Wrap("socket", err);
  SOCKET s = ::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return WinsockError("socket", lastCode());
  if (Error err = setNonBlockingAndPrivate(s)) {
    ::closesocket(s);
    return err;
  }
  return static_cast<NativeSocket>(s);
}

void CloseSocket(NativeSocket s) { ::closesocket(static_cast<SOCKET>(s)); }

SystemCode SysConnect(NativeSocket s, const SockAddr& to) {
  return ::connect(static_cast<SOCKET>(s), to.get(), to.len) == 0 ? 0 : lastCode();
}

Result<bool> ConnectOutcome(NativeSocket s) {
  int soerr = 0;
  int len = sizeof soerr;
  if (::getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr),
                   &len) == SOCKET_ERROR) {
    return WinsockError("getsockopt", lastCode());
  }
  if (soerr == WSAEWOULDBLOCK || soerr == WSAEINPROGRESS || soerr == WSAEALREADY) return false;
  if (soerr != 0) return WinsockError("connect", soerr);
  SockAddr peer;
  peer.len = sizeof peer.storage;
  if (::getpeername(static_cast<SOCKET>(s), peer.get(), &peer.len) == 0) return true;
  if (lastCode() == WSAENOTCONN) return false;
  return WinsockError("getpeername", lastCode());
}

SystemCode SysBind(NativeSocket s, const SockAddr& local) {
  return ::bind(static_cast<SOCKET>(s), local.get(), local.len) == 0 ? 0 : lastCode();
}

SystemCode SysListen(NativeSocket s, int backlog) {
  return ::listen(static_cast<SOCKET>(s), backlog) == 0 ? 0 : lastCode();
}

AcceptResult SysAccept(NativeSocket listener) {
  SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return {0, lastCode()};
  // An accepted socket copies the listener's mode, but say it rather than rely on it.
  if (setNonBlockingAndPrivate(s)) {
    SystemCode code = lastCode();
    ::closesocket(s);
    return {0, code};
  }
  return {static_cast<NativeSocket>(s), 0};
}

SystemCode SysShutdown(NativeSocket s, IoDirection half) {
  const int how = half == IoDirection::kRead ? SD_RECEIVE : SD_SEND;
  return ::shutdown(static_cast<SOCKET>(s), how) == 0 ? 0 : lastCode();
}

SysResult SysRecv(NativeSocket s, Bytes buf) {
  int n = ::recv(static_cast<SOCKET>(s), reinterpret_cast<char*>(buf.data()),
                 clampedLength(buf.size()), 0);
  if (n != SOCKET_ERROR) return {static_cast<size_t>(n), 0};
  // After CloseRead, Windows refuses reads where POSIX systems report the end of
  // the stream; the caller asked for the end, so give it.
  if (lastCode() == WSAESHUTDOWN) return {0, 0};
  return {0, lastCode()};
}

SysResult SysSendGather(NativeSocket s, std::span<const ConstBytes> parts) {
  WSABUF bufs[4];
  DWORD count = 0;
  for (ConstBytes part : parts.first(std::min(parts.size(), std::size(bufs)))) {
    bufs[count++] = {static_cast<ULONG>(std::min<size_t>(part.size(), ULONG_MAX)),
                     reinterpret_cast<char*>(const_cast<uint8_t*>(part.data()))};
  }
  DWORD sent = 0;
  if (::WSASend(static_cast<SOCKET>(s), bufs, count, &sent, 0, nullptr, nullptr) == SOCKET_ERROR) {
    return {0, lastCode()};
  }
  return {sent, 0};
}

DatagramResult SysRecvDatagram(NativeSocket s, Bytes buf, SockAddr* from) {
  SockAddr ignored;
  SockAddr* addr = from != nullptr ? from : &ignored;
  addr->len = sizeof addr->storage;
  int n = ::recvfrom(static_cast<SOCKET>(s), reinterpret_cast<char*>(buf.data()),
                     clampedLength(buf.size()), 0, addr->get(), &addr->len);
  if (n != SOCKET_ERROR) return {static_cast<size_t>(n), false, 0};
  switch (SystemCode code = lastCode()) {
    // The buffer holds the datagram's first bytes; the rest is gone.
    case WSAEMSGSIZE: return {buf.size(), true, 0};
    // A UDP socket learns this way that an earlier datagram met a closed port;
    // POSIX systems report that as a refused connection.
    case WSAECONNRESET: return {0, false, WSAECONNREFUSED};
    default: return {0, false, code};
  }
}

SysResult SysSendDatagram(NativeSocket s, ConstBytes buf, const SockAddr* to) {
  const char* data = reinterpret_cast<const char*>(buf.data());
  const int len = clampedLength(buf.size());
  int n = to != nullptr ? ::sendto(static_cast<SOCKET>(s), data, len, 0, to->get(), to->len)
                        : ::send(static_cast<SOCKET>(s), data, len, 0);
  if (n == SOCKET_ERROR) return {0, lastCode()};
  return {static_cast<size_t>(n), 0};
}

Result<int> GetIntSocketOption(NativeSocket s, int level, int name) {
  int value = 0;  // some options fill fewer bytes than an int
  int len = sizeof value;
  if (::getsockopt(static_cast<SOCKET>(s), level, name, reinterpret_cast<char*>(&value), &len) ==
      SOCKET_ERROR) {
    return WinsockError("getsockopt", lastCode());
  }
  return value;
}

Error SetIntSocketOption(NativeSocket s, int level, int name, int value) {
  if (::setsockopt(static_cast<SOCKET>(s), level, name, reinterpret_cast<const char*>(&value),
                   sizeof value) == SOCKET_ERROR) {
    return WinsockError("setsockopt", lastCode());
  }
  return Error();
}

// Urgent data would mark the socket in select()'s exception set, which a write
// wait watches for a failed connect; inline it is ordinary data.
Error PrepareTcpSocket(NativeSocket s) { return SetIntSocketOption(s, SOL_SOCKET, SO_OOBINLINE, 1); }

// Nothing: Windows' SO_REUSEADDR would let another program take over the port,
// and Windows binds a port whose old connections linger without it.
Error PrepareListeningSocket(NativeSocket) { return Error(); }

// By default a datagram that meets a closed port makes the socket's next read
// fail (WSAECONNRESET). A socket that talks to many peers must not lose its
// reads to one of them.
Error PrepareUnboundUdpSocket(NativeSocket s) {
  BOOL report = FALSE;
  DWORD returned = 0;
  if (::WSAIoctl(static_cast<SOCKET>(s), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
                 &returned, nullptr, nullptr) == SOCKET_ERROR) {
    return WinsockError("WSAIoctl", lastCode());
  }
  return Error();
}

Result<ThreadWaker*> CurrentThreadWaker() {
  thread_local ThreadWaker waker;
  if (waker.err()) return waker.err();
  return &waker;
}

void NotifyWaker(ThreadWaker* waker) {
  // A full queue already holds a wake-up, so a failed send loses nothing.
  const char one = 1;
  (void)::send(waker->socket(), &one, 1, 0);
}

void DrainWaker(ThreadWaker* waker) {
  char buf[64];
  while (::recv(waker->socket(), buf, sizeof buf, 0) != SOCKET_ERROR) {
  }
}

Error WaitReady(NativeSocket s, IoDirection dir, ThreadWaker* waker, TimePoint deadline) {
  const SOCKET socket = static_cast<SOCKET>(s);
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(waker->socket(), &readable);
  if (dir == IoDirection::kRead) {
    FD_SET(socket, &readable);
  } else {
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);  // a failed connect shows only here
  }
  timeval tv{};
  timeval* timeout = nullptr;
  if (deadline != kNoDeadline) {
    using std::chrono::microseconds;
    auto left = std::chrono::ceil<microseconds>(deadline - Clock::now());
    // A wait longer than a day ends early; the caller then simply waits again.
    left = std::clamp(left, microseconds(0), microseconds(std::chrono::hours(24)));
    tv.tv_sec = static_cast<long>(left.count() / 1'000'000);
    tv.tv_usec = static_cast<long>(left.count() % 1'000'000);
    timeout = &tv;
  }
  if (::select(0, &readable, &writable, &failed, timeout) == SOCKET_ERROR &&
      lastCode() != WSAEINTR) {
    return WinsockError("select", lastCode());
  }
  return Error();
}

}  // namespace korvel::platform
