#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "transport/interfaces.h"

namespace korvel::network::testing {

// How a datagram socket reports a datagram longer than the reader's buffer;
// each form is the one of a real socket, as tests/network/packet_proxy_peers_test
// checks against the real ones.
enum class Oversized {
  // The platform's UDP socket: the bytes that fit, the source, kDatagramTruncated.
  kUdp,
  // Shadowsocks: the bytes that fit, the source, kShortBuffer.
  kShadowsocks,
  // SOCKS5: nothing, no source, kShortBuffer.
  kSocks5,
};

// An in-memory unbound datagram socket. The test plays the far side: it queues
// answers with Deliver and looks at what was sent with Sent. A datagram longer
// than the reader's buffer fails as the socket of the chosen transport does.
class FakeDatagramSocket final : public transport::DatagramSocket {
 public:
  struct Datagram {
    std::string payload;
    transport::NetAddress addr;
  };

  explicit FakeDatagramSocket(Oversized oversized = Oversized::kUdp) : oversized_(oversized) {}

  void Deliver(std::string payload, transport::NetAddress from);
  std::vector<Datagram> Sent() const;
  // Waits until at least n datagrams were sent; false after `timeout`.
  bool WaitSent(size_t n, Duration timeout) const;
  bool IsClosed() const;
  bool WaitClosed(Duration timeout) const;

  transport::PacketReadResult ReadFrom(Bytes buf) override;
  IoResult WriteTo(ConstBytes buf, const transport::NetAddress& addr) override;
  Error Close() override;
  transport::NetAddress LocalAddr() const override;
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Datagram> inbox_;
  std::vector<Datagram> sent_;
  bool closed_ = false;
  const Oversized oversized_;
};

// Hands out FakeDatagramSockets and keeps them for the test to drive; can be
// told to fail the next ListenPacket calls.
class FakePacketListener final : public transport::PacketListener {
 public:
  explicit FakePacketListener(Oversized oversized = Oversized::kUdp) : oversized_(oversized) {}

  Result<transport::DatagramSocketPtr> ListenPacket(const Context& ctx) override;

  void FailNext(int count, Error err);
  std::vector<std::shared_ptr<FakeDatagramSocket>> Sockets() const;
  // Waits until at least n sockets were handed out; false after `timeout`.
  bool WaitSockets(size_t n, Duration timeout) const;
  // Closes every socket handed out, and hands out only closed ones from now
  // on: each session's answer reader ends, and with it the session.
  void CloseAll();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeDatagramSocket>> sockets_;
  int failures_ = 0;
  Error failure_;
  bool closedAll_ = false;
  const Oversized oversized_;
};

}  // namespace korvel::network::testing
