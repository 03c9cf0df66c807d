#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "network/lwip/lwip_device.h"
#include "network/packet_listener_proxy.h"
#include "network_fake_datagram.h"
#include "network_packets.h"
#include "network_pipe_conn.h"

namespace korvel::network::testing {

// How long a device test waits for the tasks it started to end: far above the
// few milliseconds they take once their connections and sessions are closed,
// so only a task that nothing ends reaches it.
inline constexpr Duration kTasksEnd = std::chrono::seconds(10);

// An IP device configured with a recording stream dialer and a packet proxy
// over fake datagram sockets. A thread drains the device with WriteTo and sorts
// the packets that come out by the application endpoint they are sent to.
//
// Destroying the harness ends everything the device started: closing the
// device aborts the stack's connections, but a relay also waits for its proxy
// side and a UDP session for its idle time-out, so every fake server hangs up
// and every fake datagram socket closes; then it waits until the tasks
// that were running before it are the only ones left.
class DeviceHarness {
 public:
  // Without `drain`, nothing reads the device: the test calls Read itself.
  explicit DeviceHarness(std::vector<PacketListenerProxyOption> proxyOptions = {},
                         bool drain = true);
  ~DeviceHarness();

  lwip::lwIPDevice& Device() { return *device_; }
  RecordingDialer& Dialer() { return *dialer_; }
  FakePacketListener& Listener() { return *listener_; }

  // Writes one packet into the device; the result of Write.
  IoResult Send(const std::vector<uint8_t>& packet);
  // The next packet sent to `app`; nothing after `timeout`.
  std::optional<ParsedPacket> NextFor(const Endpoint& app, Duration timeout);
  // Packets that came out malformed or with a bad checksum.
  int BadPackets() const;

  // Closes the device and waits for the drain thread.
  void Close();

 private:
  class Sorter;
  std::shared_ptr<RecordingDialer> dialer_ = std::make_shared<RecordingDialer>();
  std::shared_ptr<FakePacketListener> listener_ = std::make_shared<FakePacketListener>();
  std::shared_ptr<lwip::lwIPDevice> device_;
  std::unique_ptr<Sorter> sorter_;
  std::thread drain_;
  size_t tasksBefore_ = 0;
};

// Plays the application's side of one TCP connection through the device with
// hand-made segments: it connects, sends, acknowledges everything it receives
// and collects the data, the FIN and a reset.
class TcpTestPeer {
 public:
  static constexpr Duration kWait = std::chrono::seconds(10);

  // `iss` is the initial sequence number of the SYN.
  TcpTestPeer(DeviceHarness& h, Endpoint app, Endpoint server, uint32_t iss = 1000)
      : h_(h), app_(app), server_(server), sndNxt_(iss), sndUna_(iss) {}

  // Sends the SYN and completes the handshake; false when no SYN-ACK comes.
  bool Connect();
  // Sends within the window the stack advertises, waiting for it to open;
  // false when it stays closed for `timeout`.
  bool Send(std::string_view data, Duration timeout = kWait);
  // Sends what fits into the advertised window now; returns how much.
  size_t SendWhatFits(std::string_view data);
  void SendFin();
  void SendRst();

  // Processes what arrives until `done` holds or `timeout` passes.
  bool PumpUntil(const std::function<bool()>& done, Duration timeout = kWait);
  bool WaitData(size_t n) {
    return PumpUntil([&] { return received_.size() >= n; });
  }
  bool WaitFin() {
    return PumpUntil([&] { return finReceived_; });
  }
  bool WaitReset() {
    return PumpUntil([&] { return resetReceived_; });
  }

  const std::string& Received() const { return received_; }
  // Segments with data and PSH: the ends of the stack's writes.
  size_t Pushes() const { return pushes_; }
  bool FinReceived() const { return finReceived_; }
  bool ResetReceived() const { return resetReceived_; }
  // Everything we sent has been acknowledged.
  bool AllAcked() const { return sndUna_ == sndNxt_; }
  // The window of the stack's latest segment.
  uint32_t Window() const { return sndWnd_; }

 private:
  void send(uint8_t flags, std::string_view payload = {});
  void handle(const ParsedPacket& p);

  DeviceHarness& h_;
  Endpoint app_;
  Endpoint server_;
  uint32_t sndNxt_;
  uint32_t sndUna_;
  uint32_t rcvNxt_ = 0;
  uint32_t sndWnd_ = 0;
  bool established_ = false;
  std::string received_;
  size_t pushes_ = 0;
  bool finReceived_ = false;
  bool resetReceived_ = false;
};

}  // namespace korvel::network::testing
