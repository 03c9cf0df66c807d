/*
 * Connections over Unix socket pairs, so that a test can play the peer without a network. Each
 * SocketPairConn owns one descriptor and closes it only on destruction; Close merely sets closed_,
 * which Read and Write consult, and shuts the socket down. The fixed endpoints hand a prepared
 * connection to code that expects to connect for itself.
 */
#include "tests/support/peer_socket_pair.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"

namespace korvel::testing {
namespace {

std::pair<SocketPairConnPtr, SocketPairConnPtr> makePair(int type) {
  int fds[2];
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) Panic("socketpair failed");
  return {std::make_shared<SocketPairConn>(fds[0]), std::make_shared<SocketPairConn>(fds[1])};
}

}  // namespace

SocketPairConn::~SocketPairConn() { ::close(fd_); }

IoResult SocketPairConn::Read(Bytes buf) {
  if (closed_) return {0, kNetClosed};
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return {static_cast<size_t>(n), Error()};
    // Zero bytes can come from the peer ending its side or from the shutdown in our own Close;
    // closed_, set before that shutdown, tells them apart.
    if (n == 0) return {0, closed_ ? kNetClosed : kEndOfStream};
    if (errno != EINTR) return {0, Error::FromErrno("read", errno)};
  }
}

IoResult SocketPairConn::Write(ConstBytes buf) {
  if (closed_) return {0, kNetClosed};
  ++write_calls_;
  size_t done = 0;
  // Runs at least once, so an empty buffer still reaches send. On failure, done reports how much
  // had already gone out.
  do {
    ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, Error::FromErrno("write", errno)};
    }
    done += static_cast<size_t>(n);
  } while (done < buf.size());
  return {done, Error()};
}

Error SocketPairConn::Close() {
  if (closed_.exchange(true)) return kNetClosed;
  // shutdown wakes a blocked Read; the descriptor itself is closed when the last
  // owner lets go, so no call can be using a reused number.
  ::shutdown(fd_, SHUT_RDWR);
  return Error();
}

Error SocketPairConn::CloseRead() {
  if (::shutdown(fd_, SHUT_RD) != 0) return Error::FromErrno("shutdown", errno);
  return Error();
}

Error SocketPairConn::CloseWrite() {
  if (::shutdown(fd_, SHUT_WR) != 0) return Error::FromErrno("shutdown", errno);
  return Error();
}

std::pair<SocketPairConnPtr, SocketPairConnPtr> MakeStreamPair() { return makePair(SOCK_STREAM); }

std::pair<SocketPairConnPtr, SocketPairConnPtr> MakeDatagramPair() {
  return makePair(SOCK_SEQPACKET);
}

// Moves the connection out and leaves conn_ null, so a second call gets the error.
Result<transport::StreamConnPtr> FixedStreamEndpoint::ConnectStream(const Context&) {
  if (!conn_) return Error::New("endpoint already used");
  return std::exchange(conn_, nullptr);
}

Result<transport::ConnPtr> FixedPacketEndpoint::ConnectPacket(const Context&) {
  if (!conn_) return Error::New("endpoint already used");
  return std::exchange(conn_, nullptr);
}

}  // namespace korvel::testing
