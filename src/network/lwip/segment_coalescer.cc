/*
 * Gathers packets that continue one another into a single large TCP packet in run_ and passes the
 * rest through in arrival order. Add either extends the pending run or flushes it, then starts a
 * new run or sends the packet as it is. The header checks come first, and start and join rely on
 * them having passed. Payload sums collected on the way let Flush finish the checksum from the
 * headers alone. The caller has to call Flush when a burst ends, or an open run stays behind.
 */
#include "network/lwip/segment_coalescer.h"

#include <cstring>

#include "base/packet_bytes.h"

namespace korvel::network::lwip {
namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kAck = 0x10;
constexpr uint8_t kPsh = 0x08;
constexpr size_t kIPv4Header = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kTcpMinHeader = 20;
// An offset into the TCP header, unlike the lengths above it.
constexpr size_t kTcpChecksum = 16;

// One's complement sum of a header (even length, a few dozen bytes).
uint32_t headerSum(const uint8_t* p, size_t n, uint64_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += Load16(p + i);
  return FoldChecksum(sum);
}

// The pseudo-header's sum for a TCP segment of `length` bytes.
uint32_t pseudoSum(const uint8_t* ip, bool ipv6, size_t length) {
  uint32_t addresses = ipv6 ? headerSum(ip + 8, 32) : headerSum(ip + 12, 8);
  return FoldChecksum(uint64_t{addresses} + kProtoTcp + length);
}

bool equalRange(const uint8_t* a, const uint8_t* b, size_t from, size_t to) {
  return std::memcmp(a + from, b + from, to - from) == 0;
}

// Meaningful only after tcpLayout returned true; a rejected packet can leave it partly filled.
struct Layout {
  bool ipv6 = false;
  size_t ip_len = 0;
  size_t hdr_len = 0;  // IP and TCP headers
};

// The headers of a plain TCP packet whose length fields agree with its size;
// false for anything else (fragments, IPv4 options, IPv6 extension headers).
bool tcpLayout(ConstBytes packet, Layout& out) {
  const uint8_t* p = packet.data();
  const size_t n = packet.size();
  if (n < kIPv4Header) return false;
  if (p[0] == 0x45) {
    // The mask keeps the more-fragments bit and the fragment offset but drops don't-fragment:
    // 0x4000 passes, 0x2000 fails.
    if (p[9] != kProtoTcp || Load16(p + 2) != n || (Load16(p + 6) & 0x3FFF) != 0) return false;
    out.ipv6 = false;
    out.ip_len = kIPv4Header;
  } else if ((p[0] >> 4) == 6) {
    if (n < kIPv6Header || p[6] != kProtoTcp || Load16(p + 4) + kIPv6Header != n) return false;
    out.ipv6 = true;
    out.ip_len = kIPv6Header;
  } else {
    return false;
  }
  if (out.ip_len + kTcpMinHeader > n) return false;
  // The high nibble counts 32-bit words: 0x80 gives 128 / 16 * 4 = 32 bytes, a header with 12
  // bytes of options.
  const size_t tcp_len = size_t{p[out.ip_len + 12]} / 16 * 4;
  if (tcp_len < kTcpMinHeader || out.ip_len + tcp_len > n) return false;
  out.hdr_len = out.ip_len + tcp_len;
  return true;
}

// The sum of a valid segment's payload, from its checksum: pseudo-header,
// header (field included) and payload add up to zero.
uint32_t payloadSum(const uint8_t* p, const Layout& l, size_t size) {
  uint32_t rest =
      headerSum(p + l.ip_len, l.hdr_len - l.ip_len, pseudoSum(p, l.ipv6, size - l.ip_len));
  // Everything together sums to 0xFFFF, so the complement of the rest is the payload's share: a
  // rest of 0xF000 leaves 0x0FFF.
  return static_cast<uint16_t>(~rest);
}

}  // namespace

void SegmentCoalescer::Add(ConstBytes packet, const Send& send) {
  if (count_ > 0 && joins(packet)) {
    join(packet);
    if (closed_) Flush(send);
    return;
  }
  Flush(send);
  if (startsRun(packet)) {
    start(packet);
  } else {
    send(packet);
  }
}

bool SegmentCoalescer::startsRun(ConstBytes packet) const {
  Layout l;
  if (packet.size() != mtu_ || !tcpLayout(packet, l)) return false;
  const size_t payload = packet.size() - l.hdr_len;
  // Joined payloads are summed at even offsets only.
  return payload > 0 && payload % 2 == 0 && packet[l.ip_len + 13] == kAck;
}

bool SegmentCoalescer::joins(ConstBytes packet) const {
  if (closed_ || packet.size() <= hdr_len_ || packet.size() > mtu_) return false;
  const size_t payload = packet.size() - hdr_len_;
  // The second test also keeps join inside run_, which holds exactly kMaxPacket bytes.
  if (payload > seg_size_ || size_ + payload > kMaxPacket) return false;
  Layout l;
  if (!tcpLayout(packet, l) || l.ipv6 != ipv6_ || l.hdr_len != hdr_len_) return false;
  const uint8_t* p = packet.data();
  const uint8_t* r = run_.data();
  if (ipv6_) {
    // Bytes 4 and 5 are left out: they hold the payload length, which differs in a shorter last
    // segment.
    if (!equalRange(p, r, 0, 4) || !equalRange(p, r, 6, kIPv6Header)) return false;
  } else {
    // Identifications count up as if the large packet had been cut here.
    if (!equalRange(p, r, 0, 2) || !equalRange(p, r, 6, 10) || !equalRange(p, r, 12, 20) ||
        Load16(p + 4) != static_cast<uint16_t>(Load16(r + 4) + count_)) {
      return false;
    }
  }
  const uint8_t* t = p + ip_len_;
  const uint8_t* rt = r + ip_len_;
  const uint8_t flags = t[13];
  return (flags == kAck || flags == (kAck | kPsh)) && Load32(t + 4) == next_seq_ &&
         equalRange(t, rt, 0, 4) && equalRange(t, rt, 8, 13) && equalRange(t, rt, 14, 16) &&
         equalRange(t, rt, 18, hdr_len_ - ip_len_);
}

void SegmentCoalescer::start(ConstBytes packet) {
  Layout l;
  // The result needs no check, because Add gets here only after startsRun has parsed the same
  // packet.
  tcpLayout(packet, l);
  std::memcpy(run_.data(), packet.data(), packet.size());
  size_ = packet.size();
  count_ = 1;
  ipv6_ = l.ipv6;
  ip_len_ = l.ip_len;
  hdr_len_ = l.hdr_len;
  seg_size_ = size_ - hdr_len_;
  closed_ = false;
  next_seq_ = Load32(run_.data() + ip_len_ + 4) + static_cast<uint32_t>(seg_size_);
  data_sum_ = payloadSum(packet.data(), l, size_);
}

void SegmentCoalescer::join(ConstBytes packet) {
  const size_t payload = packet.size() - hdr_len_;
  std::memcpy(run_.data() + size_, packet.data() + hdr_len_, payload);
  size_ += payload;
  ++count_;
  next_seq_ += static_cast<uint32_t>(payload);
  Layout l{ipv6_, ip_len_, hdr_len_};
  data_sum_ = FoldChecksum(uint64_t{data_sum_} + payloadSum(packet.data(), l, packet.size()));
  if (packet[ip_len_ + 13] & kPsh) {
    run_[ip_len_ + 13] |= kPsh;
    closed_ = true;
  }
  // A splitter cuts at one fixed size, so nothing may follow a shorter payload. This also lets an
  // odd length in: it can only be the last, and the sums before it stay aligned.
  if (payload < seg_size_) closed_ = true;
}

void SegmentCoalescer::Flush(const Send& send) {
  if (count_ == 0) return;
  uint8_t* p = run_.data();
  // A lone segment leaves with its own lengths and checksums untouched.
  if (count_ > 1) {
    if (ipv6_) {
      Store16(p + 4, static_cast<uint16_t>(size_ - kIPv6Header));
    } else {
      Store16(p + 2, static_cast<uint16_t>(size_));
      // The old checksum has to be zero while the new sum is taken, or it would be counted in.
      Store16(p + 10, 0);
      Store16(p + 10, static_cast<uint16_t>(~headerSum(p, kIPv4Header)));
    }
    uint8_t* t = p + ip_len_;
    Store16(t + kTcpChecksum, 0);
    uint32_t sum = headerSum(t, hdr_len_ - ip_len_, pseudoSum(p, ipv6_, size_ - ip_len_));
    Store16(t + kTcpChecksum, static_cast<uint16_t>(~FoldChecksum(uint64_t{sum} + data_sum_)));
  }
  // Only the count is reset. The view passed to send points into run_, which the next start
  // overwrites, so a receiver that keeps the packet must copy it.
  count_ = 0;
  send(ConstBytes(p, size_));
}

}  // namespace korvel::network::lwip
