/*
 * Plays the network's part from memory: dialers that fail with the address in their error, a
 * connection that reads from queued pieces, and an endpoint that gives its connection away. Read
 * consumes the queue, while a write hook may edit what is still queued, so a reply can depend on
 * the request. Read, Write, Writes and Close take the same mutex.
 */
#include "fakes.h"

#include <algorithm>
#include <cstring>

namespace korvel::fuzz {

const Error kRefused = Error::New("connect: connection refused");

Result<transport::StreamConnPtr> RefusingStreamDialer::DialStream(const Context&,
                                                                  std::string_view address) {
  return Errorf("dial tcp {}: connect: connection refused", address);
}

Result<transport::ConnPtr> RefusingPacketDialer::DialPacket(const Context&,
                                                            std::string_view address) {
  return Errorf("dial udp {}: connect: network is unreachable", address);
}

ScriptedConn::ScriptedConn(std::vector<std::vector<uint8_t>> pieces)
    : pieces_(std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end())) {}

IoResult ScriptedConn::Read(Bytes buf) {
  std::lock_guard lock(mu_);
  // Closing wins over pieces still queued, so a reader can tell a closed connection from a script
  // that ran out.
  if (closed_) return {0, kNetClosed};
  // Empty pieces would read as zero-byte successes; a socket never gives those.
  while (!pieces_.empty() && pieces_.front().size() == offset_ && !datagrams_) {
    pieces_.pop_front();
    offset_ = 0;
  }
  if (pieces_.empty()) return {0, kEndOfStream};
  std::vector<uint8_t>& front = pieces_.front();
  size_t n = std::min(buf.size(), front.size() - offset_);
  if (n > 0) std::memcpy(buf.data(), front.data() + offset_, n);
  // A datagram leaves the queue even if the buffer took part of it. In stream mode the rest stays:
  // a 10-byte piece read through a 4-byte buffer gives 4, 4 and 2.
  if (datagrams_) {
    pieces_.pop_front();
  } else {
    offset_ += n;
  }
  return {n, {}};
}

IoResult ScriptedConn::Write(ConstBytes buf) {
  std::lock_guard lock(mu_);
  if (closed_) return {0, kNetClosed};
  written_ += buf.size();
  if (record_) writes_.emplace_back(buf.begin(), buf.end());
  // Runs with mu_ held, so a hook that calls back into this connection's Read or Write would
  // deadlock.
  if (write_hook_) write_hook_(buf, pieces_);
  return {buf.size(), {}};
}

std::vector<std::vector<uint8_t>> ScriptedConn::Writes() {
  std::lock_guard lock(mu_);
  return writes_;
}

Error ScriptedConn::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return {};
}

transport::NetAddress ScriptedConn::LocalAddr() const {
  return transport::NetAddress::Ip("tcp", *IpAddress::Parse("127.0.0.1"), 40000);
}

transport::NetAddress ScriptedConn::RemoteAddr() const {
  return transport::NetAddress::Ip("tcp", *IpAddress::Parse("127.0.0.1"), 1080);
}

Result<transport::StreamConnPtr> OneConnEndpoint::ConnectStream(const Context&) {
  if (!conn_) return kRefused;
  // The move leaves conn_ null, which is what makes the next ConnectStream or ConnectPacket
  // refuse.
  return transport::StreamConnPtr(std::move(conn_));
}

Result<transport::ConnPtr> OneConnEndpoint::ConnectPacket(const Context&) {
  if (!conn_) return kRefused;
  return transport::ConnPtr(std::move(conn_));
}

}  // namespace korvel::fuzz
