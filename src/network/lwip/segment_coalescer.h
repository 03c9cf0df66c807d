#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/io.h"

namespace korvel::network::lwip {

// Joins the stack's consecutive full-sized TCP segments of one flow into one
// large TCP packet, so that an adapter which takes large segments (a Linux TUN
// with segmentation offloads) moves a whole burst with one system call.
//
// A run starts with a segment of exactly the MTU that carries data and only
// ACK. It takes the next segment while that one continues the sequence with
// the same addresses, ports, acknowledgement, window, options and IP fields,
// is no longer than the first, has only ACK (or ACK and PSH), and the whole
// stays an IP packet (64 KiB). A shorter segment, or one with PSH, ends the
// run. Everything else goes out as it came, after the pending run, so the
// order of packets never changes.
//
// The joined packet is a valid IP packet: lengths, IPv4 header checksum and
// TCP checksum are set (the TCP one from the segments' own checksums, without
// a pass over the data). Its flags are the first segment's plus the last
// one's PSH; splitting it at the MTU gives back the original segments.
class SegmentCoalescer {
 public:
  using Send = std::function<void(ConstBytes packet)>;

  explicit SegmentCoalescer(size_t mtu) : mtu_(mtu) {}

  // Takes the next outgoing packet; sends through `send` what must go out now.
  void Add(ConstBytes packet, const Send& send);
  // Sends the pending run, if any: the end of a burst.
  void Flush(const Send& send);
  bool Pending() const { return count_ > 0; }

 private:
  bool startsRun(ConstBytes packet) const;
  bool joins(ConstBytes packet) const;
  void start(ConstBytes packet);
  void join(ConstBytes packet);

  static constexpr size_t kMaxPacket = 0xFFFF;

  const size_t mtu_;
  std::array<uint8_t, kMaxPacket> run_{};
  size_t size_ = 0;      // bytes of run_ in use
  size_t count_ = 0;     // segments joined
  size_t ip_len_ = 0;    // IP header length
  size_t hdr_len_ = 0;   // IP and TCP headers
  size_t seg_size_ = 0;  // payload of the first segment
  bool ipv6_ = false;
  bool closed_ = false;  // a short or PSH segment ended the run
  uint32_t next_seq_ = 0;
  uint32_t data_sum_ = 0;  // one's complement sum of all payload bytes
};

}  // namespace korvel::network::lwip
