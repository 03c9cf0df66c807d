/*
 * Keeps datagrams in memory in place of a network. Deliver fills the inbox on which ReadFrom
 * blocks, and WriteTo appends to the list that Sent and WaitSent look at. In each class one mutex
 * guards the state and one condition variable serves every kind of waiter, hence notify_all
 * throughout. The listener shares ownership of the sockets it hands out, so a test can still
 * inspect one after its user has dropped it.
 */
#include "network_fake_datagram.h"

#include <algorithm>

#include "platform/socket_errors.h"

namespace korvel::network::testing {

// Delivering to a closed socket is accepted, but ReadFrom never returns that datagram.
void FakeDatagramSocket::Deliver(std::string payload, transport::NetAddress from) {
  std::lock_guard lock(mu_);
  inbox_.push_back({std::move(payload), std::move(from)});
  cv_.notify_all();
}

std::vector<FakeDatagramSocket::Datagram> FakeDatagramSocket::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

bool FakeDatagramSocket::WaitSent(size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
}

bool FakeDatagramSocket::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool FakeDatagramSocket::WaitClosed(Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

transport::PacketReadResult FakeDatagramSocket::ReadFrom(Bytes buf) {
  std::unique_lock lock(mu_);
  // The deadline setters do nothing, so only a datagram or Close ends this wait. Close wins over
  // datagrams still queued, which are then never read.
  cv_.wait(lock, [&] { return closed_ || !inbox_.empty(); });
  if (closed_) return {0, {}, kNetClosed};
  Datagram d = std::move(inbox_.front());
  inbox_.pop_front();
  // The datagram has already left the inbox, so what does not fit is lost. For 10 bytes and a
  // 4-byte buffer, kUdp and kShadowsocks return 4 bytes with different errors, and kSocks5 returns
  // 0.
  if (d.payload.size() > buf.size()) {
    switch (oversized_) {
      case Oversized::kUdp:
        std::copy_n(d.payload.begin(), buf.size(), buf.begin());
        return {buf.size(), d.addr, platform::kDatagramTruncated};
      case Oversized::kShadowsocks:
        std::copy_n(d.payload.begin(), buf.size(), buf.begin());
        return {buf.size(), d.addr, kShortBuffer};
      case Oversized::kSocks5:
        return {0, {}, kShortBuffer};
    }
  }
  std::copy(d.payload.begin(), d.payload.end(), buf.begin());
  return {d.payload.size(), d.addr, Error()};
}

IoResult FakeDatagramSocket::WriteTo(ConstBytes buf, const transport::NetAddress& addr) {
  std::lock_guard lock(mu_);
  if (closed_) return {0, kNetClosed};
  sent_.push_back({std::string(buf.begin(), buf.end()), addr});
  cv_.notify_all();
  return {buf.size(), Error()};
}

Error FakeDatagramSocket::Close() {
  std::lock_guard lock(mu_);
  // A second Close reports kNetClosed, the same error that reads and writes give once the socket
  // is closed.
  if (closed_) return kNetClosed;
  closed_ = true;
  cv_.notify_all();
  return Error();
}

transport::NetAddress FakeDatagramSocket::LocalAddr() const {
  return transport::NetAddress::Ip("udp", *IpAddress::Parse("127.0.0.1"), 40000);
}

Result<transport::DatagramSocketPtr> FakePacketListener::ListenPacket(const Context&) {
  std::lock_guard lock(mu_);
  // A failed call creates no socket, so WaitSockets does not count it.
  if (failures_ > 0) {
    --failures_;
    return failure_;
  }
  auto socket = std::make_shared<FakeDatagramSocket>(oversized_);
  if (closedAll_) socket->Close();
  sockets_.push_back(socket);
  cv_.notify_all();
  return transport::DatagramSocketPtr(socket);
}

// Replaces the failures still pending instead of adding to them; a count of 0 cancels them.
void FakePacketListener::FailNext(int count, Error err) {
  std::lock_guard lock(mu_);
  failures_ = count;
  failure_ = std::move(err);
}

std::vector<std::shared_ptr<FakeDatagramSocket>> FakePacketListener::Sockets() const {
  std::lock_guard lock(mu_);
  return sockets_;
}

bool FakePacketListener::WaitSockets(size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sockets_.size() >= n; });
}

void FakePacketListener::CloseAll() {
  // Holding the lock throughout leaves no gap: a concurrent ListenPacket has either stored its
  // socket for this loop or sees closedAll_ and closes it itself. The listener's lock is taken
  // before a socket's, and sockets never call back into the listener.
  std::lock_guard lock(mu_);
  closedAll_ = true;
  for (const auto& socket : sockets_) socket->Close();
}

}  // namespace korvel::network::testing
