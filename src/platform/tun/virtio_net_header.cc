/*
 * Converts between large TCP or UDP packets and the smaller ones they stand for, with a virtio-net
 * header describing the cut. For sending, ForLargeTcp checks a packet and fills in the header,
 * which WriteTo puts in front of it. For receiving, Reset parses and checks a frame, then each
 * Next yields one packet until none is left. The splitter keeps a view of the caller's frame and
 * may write checksums into it, so the frame must stay alive and unchanged until the last packet
 * has been used.
 */
#include "platform/tun/virtio_net_header.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/error.h"
#include "base/packet_bytes.h"

namespace korvel::platform::tun {
namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kTcpMinHeader = 20;
constexpr size_t kUdpHeader = 8;

// The transport pseudo-header's sum for a transport segment of `length` bytes.
uint32_t pseudoHeaderSum(const uint8_t* ip, bool ipv6, uint8_t protocol, size_t length) {
  // Source and destination address lie side by side: 32 bytes from offset 8 in IPv6, 8 bytes from
  // offset 12 in IPv4.
  uint32_t sum =
      ipv6 ? OnesComplementSum(ConstBytes(ip + 8, 32)) : OnesComplementSum(ConstBytes(ip + 12, 8));
  // The length goes in as two 16-bit halves because an IPv6 segment can pass 65535 bytes: 0x10028
  // adds 0x0028 and 1. The result is not complemented, so it can seed a further sum or stand in a
  // checksum field awaiting completion.
  uint64_t total = uint64_t{sum} + protocol + (length & 0xFFFF) + (length >> 16);
  return FoldChecksum(total);
}

}  // namespace

Result<VirtioNetHeader> VirtioNetHeader::Parse(ConstBytes bytes) {
  if (bytes.size() < kSize)
    return Errorf("virtio-net header: {} bytes, want {}", bytes.size(), kSize);
  VirtioNetHeader h;
  h.flags = bytes[0];
  h.gso_type = bytes[1];
  // The legacy header is in the host's byte order.
  std::memcpy(&h.hdr_len, bytes.data() + 2, 2);
  std::memcpy(&h.gso_size, bytes.data() + 4, 2);
  std::memcpy(&h.csum_start, bytes.data() + 6, 2);
  std::memcpy(&h.csum_offset, bytes.data() + 8, 2);
  return h;
}

// The packet is modified only after every check has passed, so on an error the caller still has it
// as it was.
Result<VirtioNetHeader> VirtioNetHeader::ForLargeTcp(Bytes packet, size_t mtu) {
  const size_t len = packet.size();
  if (len <= mtu || len < kIPv4MinHeader) return Error::New("virtio-net: not a large packet");
  uint8_t* p = packet.data();
  VirtioNetHeader h;
  size_t ip_len;
  if ((p[0] >> 4) == 4) {
    // The header length counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
    ip_len = size_t{p[0] & 0x0Fu} * 4;
    // The mask 0x3FFF covers the more-fragments bit and the fragment offset but leaves out
    // don't-fragment (0x4000), which a whole packet may carry.
    if (ip_len < kIPv4MinHeader || p[9] != kProtoTcp || Load16(p + 2) != len ||
        (Load16(p + 6) & 0x3FFF) != 0) {
      return Error::New("virtio-net: not a whole IPv4 TCP packet");
    }
    h.gso_type = kGsoTcpV4;
  } else if ((p[0] >> 4) == 6) {
    ip_len = kIPv6Header;
    if (len < kIPv6Header || p[6] != kProtoTcp || Load16(p + 4) + kIPv6Header != len) {
      return Error::New("virtio-net: not an IPv6 TCP packet without extension headers");
    }
    h.gso_type = kGsoTcpV6;
  } else {
    return Error::New("virtio-net: not an IP packet");
  }
  if (ip_len + kTcpMinHeader > len) return Error::New("virtio-net: short TCP header");
  // The upper four bits count 32-bit words, so 0x80 gives 8 * 4 = 32 bytes. The check above puts
  // this byte inside the packet.
  const size_t hdr_len = ip_len + size_t{p[ip_len + 12]} / 16 * 4;
  if (hdr_len < ip_len + kTcpMinHeader || hdr_len >= mtu) {
    return Error::New("virtio-net: bad TCP header length");
  }
  h.flags = kNeedsChecksum;
  h.hdr_len = static_cast<uint16_t>(hdr_len);
  // Payload bytes per segment: an MTU of 1500 with 20 + 32 header bytes leaves 1448. The bound on
  // hdr_len just above keeps this from reaching zero or wrapping.
  h.gso_size = static_cast<uint16_t>(mtu - hdr_len);
  h.csum_start = static_cast<uint16_t>(ip_len);
  h.csum_offset = 16;
  // The checksum field gets only the pseudo-header's sum, not complemented; whoever cuts the
  // packet adds the bytes from csum_start on.
  Store16(p + ip_len + 16, static_cast<uint16_t>(pseudoHeaderSum(p, h.gso_type == kGsoTcpV6,
                                                                 kProtoTcp, len - ip_len)));
  return h;
}

void VirtioNetHeader::WriteTo(Bytes out) const {
  out[0] = flags;
  out[1] = gso_type;
  std::memcpy(out.data() + 2, &hdr_len, 2);
  std::memcpy(out.data() + 4, &gso_size, 2);
  std::memcpy(out.data() + 6, &csum_start, 2);
  std::memcpy(out.data() + 8, &csum_offset, 2);
}

// `sum` carries the result of earlier pieces. A trailing odd byte counts as the high half of a
// zero-padded word, so only the last piece may have an odd length: 12 34 56 (hex) sums to 0x1234 +
// 0x5600 = 0x6834.
uint32_t OnesComplementSum(ConstBytes bytes, uint32_t sum) {
  // Summing 32-bit words in the host's order into a wide accumulator and
  // swapping at the end gives the network-order sum (RFC 1071, 2.B and 2.C).
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  uint64_t acc = 0;
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  uint32_t folded = FoldChecksum(acc);
  if constexpr (std::endian::native == std::endian::little) {
    folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
  }
  uint64_t total = uint64_t{sum} + folded;
  if (n == 1) total += uint32_t{p[0]} << 8;
  return FoldChecksum(total);
}

uint16_t FinishChecksum(uint32_t sum) { return static_cast<uint16_t>(~FoldChecksum(sum)); }

Error GsoSplitter::Reset(Bytes frame) {
  // Cleared before any check, so a rejected frame does not leave the previous one's segments to be
  // handed out.
  count_ = next_ = 0;
  auto parsed = VirtioNetHeader::Parse(frame);
  if (!parsed.ok()) return parsed.error();
  const VirtioNetHeader h = *parsed;
  Bytes packet = frame.subspan(VirtioNetHeader::kSize);
  if (packet.empty()) return Error::New("virtio-net: empty packet");
  const size_t len = packet.size();
  const uint8_t version = packet[0] >> 4;
  if (version != 4 && version != 6) return Errorf("virtio-net: IP version {}", version);

  if (h.gso_type == VirtioNetHeader::kGsoNone) {
    if ((h.flags & VirtioNetHeader::kNeedsChecksum) && options_.complete_transport_checksums) {
      // The field holds the pseudo-header's sum; the rest is ours to add.
      const size_t field = size_t{h.csum_start} + h.csum_offset;
      if (h.csum_start >= len || field + 2 > len) {
        return Errorf("virtio-net: checksum at {}+{} outside a {}-byte packet", h.csum_start,
                      h.csum_offset, len);
      }
      uint16_t csum = FinishChecksum(OnesComplementSum(packet.subspan(h.csum_start)));
      // Zero in a UDP checksum means that none was computed; 0xFFFF is the same value in ones'
      // complement arithmetic.
      Store16(packet.data() + field, csum == 0 ? 0xFFFF : csum);
    }
    packet_ = packet;
    // A segment size of 0 marks a packet to hand out whole; segment() then reads none of the
    // header lengths, which may be left from an earlier frame.
    seg_size_ = 0;
    count_ = 1;
    return Error();
  }

  if (h.gso_type & VirtioNetHeader::kGsoEcn) return Error::New("virtio-net: ECN segmentation");
  bool tcp;
  switch (h.gso_type) {
    case VirtioNetHeader::kGsoTcpV4:
      if (version != 4) return Error::New("virtio-net: TCPv4 segmentation of an IPv6 packet");
      tcp = true;
      break;
    case VirtioNetHeader::kGsoTcpV6:
      if (version != 6) return Error::New("virtio-net: TCPv6 segmentation of an IPv4 packet");
      tcp = true;
      break;
    // Unlike the TCP types, this one serves both IP versions, so the version is not checked
    // against it.
    case VirtioNetHeader::kGsoUdpL4:
      tcp = false;
      break;
    default:
      return Errorf("virtio-net: segmentation type {}", h.gso_type);
  }
  if (h.gso_size == 0) return Error::New("virtio-net: segment size 0");
  const uint8_t protocol = tcp ? kProtoTcp : kProtoUdp;

  size_t ip_len;
  if (version == 4) {
    if (len < kIPv4MinHeader) return Error::New("virtio-net: short IPv4 header");
    ip_len = size_t{packet[0] & 0x0Fu} * 4;
    if (ip_len < kIPv4MinHeader || ip_len > len) return Error::New("virtio-net: bad IPv4 header");
    if (Load16(packet.data() + 2) != len) return Error::New("virtio-net: IPv4 length mismatch");
    if (Load16(packet.data() + 6) & 0x3FFF) return Error::New("virtio-net: IPv4 fragment");
    if (packet[9] != protocol) return Error::New("virtio-net: IPv4 protocol mismatch");
  } else {
    if (len < kIPv6Header) return Error::New("virtio-net: short IPv6 header");
    if (Load16(packet.data() + 4) + kIPv6Header != len) {
      return Error::New("virtio-net: IPv6 length mismatch");
    }
    // Extension headers are passed through unchanged; the checksum start
    // says where the transport header begins.
    ip_len = (h.flags & VirtioNetHeader::kNeedsChecksum) ? h.csum_start : kIPv6Header;
    if (ip_len < kIPv6Header) return Error::New("virtio-net: bad IPv6 transport offset");
    // With extension headers in between, this byte names the first of them, so it can be compared
    // only when the transport header follows the fixed one directly.
    if (ip_len == kIPv6Header && packet[6] != protocol) {
      return Error::New("virtio-net: IPv6 next header mismatch");
    }
  }

  size_t transport_len = kUdpHeader;
  if (tcp) {
    if (ip_len + kTcpMinHeader > len) return Error::New("virtio-net: short TCP header");
    transport_len = size_t{packet[ip_len + 12]} / 16 * 4;
    if (transport_len < kTcpMinHeader) return Error::New("virtio-net: bad TCP header length");
  }
  if (ip_len + transport_len > len) return Error::New("virtio-net: short transport header");

  packet_ = packet;
  ip_len_ = ip_len;
  hdr_len_ = ip_len + transport_len;
  seg_size_ = h.gso_size;
  ipv6_ = version == 6;
  tcp_ = tcp;
  const size_t payload = len - hdr_len_;
  // The first segment is the longest, so this one check bounds them all, and an output buffer of
  // kMaxSegment bytes is enough for Next.
  if (hdr_len_ + std::min(seg_size_, payload) > kMaxSegment) {
    count_ = 0;
    return Error::New("virtio-net: segment longer than an IP packet can be");
  }
  // Rounds up: 4000 payload bytes at 1448 give (4000 + 1447) / 1448 = 3 segments of 1448, 1448 and
  // 1104 bytes. A packet of headers alone still counts as one.
  count_ = std::max<size_t>(1, (payload + seg_size_ - 1) / seg_size_);
  // A TCP packet over kMaxSegment stays split even when whole packets were asked for.
  if (tcp_ && options_.keep_tcp_whole && len <= kMaxSegment) completeWholeTcp();
  return Error();
}

// The large packet as one, with the IPv4 header checksum and (when asked) the
// TCP checksum summed afresh (the field may hold only the pseudo-header's sum).
void GsoSplitter::completeWholeTcp() {
  uint8_t* p = packet_.data();
  uint8_t* t = p + ip_len_;
  const size_t segment_len = packet_.size() - ip_len_;
  if (!ipv6_) {
    // The field lies within the summed bytes, so it must be zero before the sum is taken.
    Store16(p + 10, 0);
    Store16(p + 10, FinishChecksum(OnesComplementSum(ConstBytes(p, ip_len_))));
  }
  if (options_.complete_transport_checksums) {
    Store16(t + 16, 0);
    uint32_t sum = pseudoHeaderSum(p, ipv6_, kProtoTcp, segment_len);
    Store16(t + 16, FinishChecksum(OnesComplementSum(ConstBytes(t, segment_len), sum)));
  }
  seg_size_ = 0;
  count_ = 1;
}

// The result points into `out` for a cut segment, but into the frame given to Reset for a whole
// packet; callers must use the returned view rather than assume that `out` was filled.
ConstBytes GsoSplitter::Next(Bytes out) {
  if (!HasNext()) Panic("GsoSplitter::Next: no segment left");
  return segment(next_++, out);
}

ConstBytes GsoSplitter::segment(size_t index, Bytes out) const {
  if (seg_size_ == 0) return packet_;
  // With 52 header bytes and segments of 1448, index 2 starts at 52 + 2896 = 2948; in a 4052-byte
  // packet, 1104 bytes remain for it.
  const size_t start = hdr_len_ + index * seg_size_;
  const size_t n = std::min(seg_size_, packet_.size() - start);
  const size_t total = hdr_len_ + n;
  if (out.size() < total) Panic("GsoSplitter::Next: output buffer too short");

  uint8_t* p = out.data();
  std::memcpy(p, packet_.data(), hdr_len_);
  std::memcpy(p + hdr_len_, packet_.data() + start, n);

  if (ipv6_) {
    Store16(p + 4, static_cast<uint16_t>(total - kIPv6Header));
  } else {
    Store16(p + 2, static_cast<uint16_t>(total));
    // Each segment is an IP packet of its own, so the identification counts up from the large
    // packet's, wrapping at 16 bits.
    Store16(p + 4, static_cast<uint16_t>(Load16(p + 4) + index));
    Store16(p + 10, 0);
    Store16(p + 10, FinishChecksum(OnesComplementSum(ConstBytes(p, ip_len_))));
  }

  uint8_t* t = p + ip_len_;
  const size_t segment_len = total - ip_len_;
  size_t csum_field;
  if (tcp_) {
    // The sequence number moves on by the payload already handed out, modulo 2^32.
    Store32(t + 4, static_cast<uint32_t>(Load32(t + 4) + index * seg_size_));
    constexpr uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;
    // FIN and PSH apply to the end of the data, so only the last segment keeps them; CWR is a
    // one-time signal and stays on the first alone.
    if (index + 1 < count_) t[13] &= static_cast<uint8_t>(~(kFin | kPsh));
    if (index > 0) t[13] &= static_cast<uint8_t>(~kCwr);
    csum_field = 16;
  } else {
    Store16(t + 4, static_cast<uint16_t>(segment_len));
    csum_field = 6;
  }
  // The checksum field is then still the large packet's and does not match this segment, so the
  // receiver must not verify it.
  if (!options_.complete_transport_checksums) return ConstBytes(p, total);
  Store16(t + csum_field, 0);
  uint32_t sum = pseudoHeaderSum(p, ipv6_, tcp_ ? kProtoTcp : kProtoUdp, segment_len);
  uint16_t csum = FinishChecksum(OnesComplementSum(ConstBytes(t, segment_len), sum));
  // Only UDP reads zero as no checksum; for TCP it is an ordinary value and stays.
  Store16(t + csum_field, (!tcp_ && csum == 0) ? 0xFFFF : csum);
  return ConstBytes(p, total);
}

}  // namespace korvel::platform::tun
