#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace korvel::network::testing {
class ChildProcess;
}

namespace korvel::testing {

// One TCP segment as it was seen on the wire.
struct CapturedSegment {
  int ip_version = 0;  // 4 or 6
  int hop_limit = 0;   // IPv4 TTL or IPv6 hop limit
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
  std::string payload;
};

// The TCP segments of a pcap file of Ethernet frames (what tcpdump writes for
// lo and veth devices). Frames that are not TCP over IPv4 or IPv6 are skipped; a
// file cut short in the middle of a frame (still being written) ends the list.
Result<std::vector<CapturedSegment>> ReadPcap(const std::string& path);

// The segments sent to `port` that carry data, in capture order.
std::vector<CapturedSegment> DataTo(const std::vector<CapturedSegment>& all, uint16_t port);

// tcpdump writing every packet of `iface` that matches `filter` to a file as it
// arrives. With `netns` it runs inside that network namespace. Stopped by its PID
// when destroyed; the file is removed with it.
class PacketCapture {
 public:
  static Result<std::unique_ptr<PacketCapture>> Start(const std::string& iface,
                                                      const std::string& filter,
                                                      const std::string& netns = "");
  ~PacketCapture();

  // Re-reads the capture until `done` holds for it (or `timeout` passes) and
  // returns the segments of the last reading.
  std::vector<CapturedSegment> WaitFor(
      const std::function<bool(const std::vector<CapturedSegment>&)>& done, Duration timeout);

 private:
  PacketCapture(std::unique_ptr<network::testing::ChildProcess> tcpdump, std::string dir);
  std::unique_ptr<network::testing::ChildProcess> tcpdump_;
  std::string dir_;
};

}  // namespace korvel::testing
