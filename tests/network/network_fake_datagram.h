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

// An in-memory unbound datagram socket. The test plays the far side: it queues
// answers with Deliver and looks at what was sent with Sent. A datagram longer
// than the reader's buffer fills it and fails with kDatagramTruncated, as the
// platform's UDP socket does.
class FakeDatagramSocket final : public transport::DatagramSocket {
 public:
  struct Datagram {
    std::string payload;
    transport::NetAddress addr;
  };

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
};

// Hands out FakeDatagramSockets and keeps them for the test to drive; can be
// told to fail the next ListenPacket calls.
class FakePacketListener final : public transport::PacketListener {
 public:
  Result<transport::DatagramSocketPtr> ListenPacket(const Context& ctx) override;

  void FailNext(int count, Error err);
  std::vector<std::shared_ptr<FakeDatagramSocket>> Sockets() const;
  // Waits until at least n sockets were handed out; false after `timeout`.
  bool WaitSockets(size_t n, Duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeDatagramSocket>> sockets_;
  int failures_ = 0;
  Error failure_;
};

}  // namespace korvel::network::testing
