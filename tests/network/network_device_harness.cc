/*
 * Runs an lwIP device under test and plays a TCP client against it. Packets enter through Send; a
 * drain thread lets the device write its output into a Sorter, which parses each packet and queues
 * it by destination, and NextFor takes them out on the test's side. TcpTestPeer sits on top of
 * Send and NextFor and handles incoming segments only inside PumpUntil, on the caller's thread, so
 * its sequence numbers and window change there and when it sends.
 */
#include "network_device_harness.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/task.h"

namespace korvel::network::testing {

class DeviceHarness::Sorter final : public Writer {
 public:
  IoResult Write(ConstBytes packet) override {
    std::optional<ParsedPacket> parsed = ParsePacket(packet);
    std::lock_guard lock(mu_);
    // A bad packet is counted, not queued, and still reported as written in full, so the device's
    // WriteTo gets no error from it. The harness destructor expects the count to be 0.
    if (!parsed || !parsed->checksumsOk) {
      ++bad_;
      return {packet.size(), Error()};
    }
    queues_[parsed->dst.String()].push_back(std::move(*parsed));
    // Waiters for different endpoints share one condition variable, so waking a single one could
    // pick a waiter whose queue is still empty.
    cv_.notify_all();
    return {packet.size(), Error()};
  }

  std::optional<ParsedPacket> Next(const Endpoint& app, Duration timeout) {
    std::unique_lock lock(mu_);
    // The wait below releases the lock while Write may add other queues; std::map keeps this
    // reference valid through such insertions.
    auto& q = queues_[app.String()];
    if (!cv_.wait_for(lock, timeout, [&] { return !q.empty(); })) return std::nullopt;
    ParsedPacket p = std::move(q.front());
    q.pop_front();
    return p;
  }

  int Bad() const {
    std::lock_guard lock(mu_);
    return bad_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<ParsedPacket>> queues_;
  int bad_ = 0;
};

// tasksBefore_ is read before the body builds the device, so whatever the device starts counts as
// extra in the destructor's wait.
DeviceHarness::DeviceHarness(std::vector<PacketListenerProxyOption> proxyOptions, bool drain)
    : sorter_(std::make_unique<Sorter>()), tasksBefore_(LiveTasks()) {
  auto proxy = NewPacketProxyFromPacketListener(listener_, proxyOptions);
  EXPECT_TRUE(proxy.ok());
  auto device = lwip::ConfigureDevice(dialer_, *proxy);
  EXPECT_TRUE(device.ok());
  device_ = *device;
  if (drain) drain_ = std::thread([this] { device_->WriteTo(*sorter_); });
}

DeviceHarness::~DeviceHarness() {
  Close();
  dialer_->HangUpAll();
  listener_->CloseAll();
  EXPECT_TRUE(WaitForLiveTasks(tasksBefore_, kTasksEnd))
      << "tasks the device started still run: " << LiveTasks() << " live, " << tasksBefore_
      << " before the device";
  EXPECT_EQ(BadPackets(), 0);
}

void DeviceHarness::Close() {
  device_->Close();
  // Not joinable without drain or after an earlier Close, so a test may call Close before the
  // destructor does. The join also ends the use of sorter_ before it is destroyed.
  if (drain_.joinable()) drain_.join();
}

IoResult DeviceHarness::Send(const std::vector<uint8_t>& packet) { return device_->Write(packet); }

std::optional<ParsedPacket> DeviceHarness::NextFor(const Endpoint& app, Duration timeout) {
  return sorter_->Next(app, timeout);
}

int DeviceHarness::BadPackets() const { return sorter_->Bad(); }

// SYN and FIN each take one sequence number besides the payload: a SYN at 1000 leaves sndNxt_ at
// 1001, and 5 bytes of data then move it to 1006.
void TcpTestPeer::send(uint8_t flags, std::string_view payload) {
  TcpSegment seg;
  seg.seq = sndNxt_;
  seg.ack = rcvNxt_;
  seg.flags = flags;
  if (flags & kSyn) seg.mss = 1400;
  seg.payload = payload;
  EXPECT_TRUE(h_.Send(TcpPacket(app_, server_, seg)).err.ok());
  sndNxt_ += static_cast<uint32_t>(payload.size()) + ((flags & (kSyn | kFin)) ? 1 : 0);
}

bool TcpTestPeer::Connect() {
  send(kSyn);
  PumpUntil([&] { return established_ || resetReceived_; });
  return established_;
}

// Reads no packets, so it works with the window of the last segment handled. With a window of
// 2000, nothing in flight and 3000 bytes, it sends 1400 and 600 and returns 2000.
size_t TcpTestPeer::SendWhatFits(std::string_view data) {
  constexpr size_t kSegment = 1400;
  size_t at = 0;
  while (at < data.size()) {
    uint32_t inFlight = sndNxt_ - sndUna_;
    // Also covers a window that shrank below what is in flight, where the unsigned subtraction
    // below would wrap to a huge size.
    if (inFlight >= sndWnd_) break;
    size_t n = std::min({kSegment, data.size() - at, size_t(sndWnd_ - inFlight)});
    send(kAck | kPsh, data.substr(at, n));
    at += n;
  }
  return at;
}

// True means the last byte was sent, not acknowledged. The timeout starts afresh for each wait for
// the window, and a reset ends the wait with false.
bool TcpTestPeer::Send(std::string_view data, Duration timeout) {
  while (!data.empty()) {
    data.remove_prefix(SendWhatFits(data));
    if (data.empty()) break;
    if (!PumpUntil([&] { return sndNxt_ - sndUna_ < sndWnd_ || resetReceived_; }, timeout) ||
        resetReceived_) {
      return false;
    }
  }
  return true;
}

void TcpTestPeer::SendFin() { send(kAck | kFin); }
void TcpTestPeer::SendRst() { send(kRst | kAck); }

bool TcpTestPeer::PumpUntil(const std::function<bool()>& done, Duration timeout) {
  TimePoint until = Clock::now() + timeout;
  while (!done()) {
    Duration left = until - Clock::now();
    if (left <= Duration::zero()) return false;
    std::optional<ParsedPacket> p = h_.NextFor(app_, left);
    if (!p) return done();
    // A packet that does not match is already out of the queue and is lost, so two peers must not
    // share one application endpoint.
    if (p->protocol == 6 && p->src == server_) handle(*p);
  }
  return true;
}

void TcpTestPeer::handle(const ParsedPacket& p) {
  const TcpSegment& s = p.tcp;
  if (s.flags & kRst) {
    resetReceived_ = true;
    return;
  }
  // The window is used unscaled: our SYN carries no window scale option, so scaling is never
  // agreed.
  if (s.flags & kAck) {
    sndUna_ = s.ack;
    sndWnd_ = s.window;
  }
  if ((s.flags & kSyn) && !established_) {
    rcvNxt_ = s.seq + 1;
    established_ = true;
    send(kAck);
    return;
  }
  bool advanced = false;
  // Data that is not next in order is dropped, but the ACK at the end still answers it and repeats
  // the rcvNxt_ we expect.
  if (!p.payload.empty() && s.seq == rcvNxt_) {
    received_ += p.payload;
    if (s.flags & kPsh) ++pushes_;
    rcvNxt_ += static_cast<uint32_t>(p.payload.size());
    advanced = true;
  }
  // The FIN comes after the segment's data, which has already moved rcvNxt_. With seq 5001 and 3
  // bytes, rcvNxt_ is 5004 here and becomes 5005.
  if ((s.flags & kFin) && s.seq + p.payload.size() == rcvNxt_ && !finReceived_) {
    finReceived_ = true;
    rcvNxt_ += 1;
    advanced = true;
  }
  if (advanced || !p.payload.empty()) send(kAck);
}

}  // namespace korvel::network::testing
