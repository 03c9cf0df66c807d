/*
 * Builds and reads raw IP packets byte by byte, in network byte order. TcpPacket and UdpPacket lay
 * out the transport part and hand it to ipPacket, which computes the checksums and puts the IP
 * header in front. The fragment functions cut up such a finished packet, so the transport checksum
 * inside still covers the whole payload. ParsePacket goes the other way with the same sum and
 * fold; it returns nothing for a malformed packet, but reports a wrong transport checksum through
 * checksumsOk.
 */
#include "network_packets.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/hostport.h"

namespace korvel::network::testing {
namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

// Overwrites bytes in place, so the vector must already reach at + 2.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }

// Returns an unfolded total that a further call can continue through acc. An odd last byte counts
// as the high half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402. Only the last piece of a
// chain may therefore have an odd length.
uint32_t sum(const uint8_t* p, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += get16(p + i);
  if (n % 2) acc += uint32_t(p[n - 1]) << 8;
  return acc;
}
// Adds the carries back in until none is left, then inverts. 0x2fffe takes two rounds: 0x10000,
// then 1, giving 0xfffe. Over data that includes its own correct checksum the result is 0, which
// is what ParsePacket tests.
uint16_t fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

// Serves both families: the IPv6 pseudo-header has wider length and protocol fields, but their
// upper halves are zero for these sizes and add nothing to the sum.
uint32_t pseudoSum(const IpAddress& src, const IpAddress& dst, uint8_t proto, size_t len) {
  uint32_t acc = sum(src.bytes(), src.size());
  acc = sum(dst.bytes(), dst.size(), acc);
  return acc + proto + static_cast<uint32_t>(len);
}

// Wraps a transport segment (checksum field at `csumAt`) into an IP packet.
std::vector<uint8_t> ipPacket(const IpAddress& src, const IpAddress& dst, uint8_t proto,
                              std::vector<uint8_t> l4, size_t csumAt) {
  put16(l4, csumAt, 0);
  uint16_t csum = fold(sum(l4.data(), l4.size(), pseudoSum(src, dst, proto, l4.size())));
  // In UDP a checksum field of 0 means that none was computed. 0xffff is the other form of zero in
  // ones' complement, so the receiver's sum still comes out right.
  if (proto == kUdp && csum == 0) csum = 0xffff;
  put16(l4, csumAt, csum);
  std::vector<uint8_t> p;
  if (src.IsV4()) {
    p.assign(20, 0);
    // Version 4 and a header length of five 32-bit words, which is 20 bytes without options.
    p[0] = 0x45;
    put16(p, 2, static_cast<uint16_t>(20 + l4.size()));
    put16(p, 4, 0x1234);
    p[8] = 64;
    p[9] = proto;
    std::memcpy(&p[12], src.bytes(), 4);
    std::memcpy(&p[16], dst.bytes(), 4);
    // Must come after all other header fields are set; its own field is still 0 from the assign.
    put16(p, 10, fold(sum(p.data(), 20)));
  } else {
    p.assign(40, 0);
    p[0] = 0x60;
    // IPv6 counts only what follows the 40-byte header, whereas the IPv4 total above includes its
    // 20. There is no header checksum to fill in.
    put16(p, 4, static_cast<uint16_t>(l4.size()));
    p[6] = proto;
    p[7] = 64;
    std::memcpy(&p[8], src.bytes(), 16);
    std::memcpy(&p[24], dst.bytes(), 16);
  }
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

}  // namespace

std::string Endpoint::String() const { return JoinHostPort(ip.String(), fmt::format("{}", port)); }

Endpoint Ep(std::string_view ip, uint16_t port) { return {*IpAddress::Parse(ip), port}; }

std::vector<uint8_t> TcpPacket(const Endpoint& src, const Endpoint& dst, const TcpSegment& seg) {
  size_t optLen = seg.mss ? 4 : 0;
  std::vector<uint8_t> l4(20 + optLen, 0);
  put16(l4, 0, src.port);
  put16(l4, 2, dst.port);
  put32(l4, 4, seg.seq);
  put32(l4, 8, seg.ack);
  // The header length goes in the upper four bits in 32-bit words: 20 bytes give 0x50, and 24
  // bytes with the MSS option give 0x60.
  l4[12] = static_cast<uint8_t>(((20 + optLen) / 4) << 4);
  l4[13] = seg.flags;
  put16(l4, 14, seg.window);
  if (seg.mss) {
    l4[20] = 2;
    l4[21] = 4;
    put16(l4, 22, seg.mss);
  }
  l4.insert(l4.end(), seg.payload.begin(), seg.payload.end());
  return ipPacket(src.ip, dst.ip, kTcp, std::move(l4), 16);
}

std::vector<uint8_t> UdpPacket(const Endpoint& src, const Endpoint& dst, std::string_view payload) {
  std::vector<uint8_t> l4(8, 0);
  put16(l4, 0, src.port);
  put16(l4, 2, dst.port);
  put16(l4, 4, static_cast<uint16_t>(8 + payload.size()));
  l4.insert(l4.end(), payload.begin(), payload.end());
  return ipPacket(src.ip, dst.ip, kUdp, std::move(l4), 6);
}

std::vector<uint8_t> Ipv4Fragment(const std::vector<uint8_t>& packet, size_t offset, size_t length,
                                  bool more, uint16_t id) {
  std::vector<uint8_t> f(packet.begin(), packet.begin() + 20);
  // Clamped to the packet, so the last fragment may ask for too much: for 1000 payload bytes,
  // offset 800 and length 400 yield 200 bytes. An offset past the end yields a bare header.
  const size_t end = std::min(packet.size(), 20 + offset + length);
  f.insert(f.end(), packet.begin() + static_cast<std::ptrdiff_t>(std::min(end, 20 + offset)),
           packet.begin() + static_cast<std::ptrdiff_t>(end));
  put16(f, 2, static_cast<uint16_t>(f.size()));
  put16(f, 4, id);
  // The field counts in units of 8 bytes, below the flag bits: offset 800 is stored as 100, and
  // with more set the field is 0x2064.
  put16(f, 6, static_cast<uint16_t>((more ? 0x2000 : 0) | (offset / 8)));
  // The header copied from the packet still holds the old checksum, which must not enter the new
  // sum.
  put16(f, 10, 0);
  put16(f, 10, fold(sum(f.data(), 20)));
  return f;
}

std::vector<uint8_t> Ipv6Fragment(const std::vector<uint8_t>& packet, size_t offset, size_t length,
                                  bool more, uint32_t id) {
  constexpr uint8_t kFragmentHeader = 44;
  std::vector<uint8_t> f(packet.begin(), packet.begin() + 40);
  f.resize(48, 0);
  f[40] = packet[6];  // the fragmented packet's next header
  // The offset occupies the upper 13 bits, so a multiple of 8 is already in place in bytes: 800 is
  // 0x320, and 0x321 with more set.
  put16(f, 42, static_cast<uint16_t>(offset | (more ? 1 : 0)));
  put32(f, 44, id);
  f[6] = kFragmentHeader;
  const size_t end = std::min(packet.size(), 40 + offset + length);
  f.insert(f.end(), packet.begin() + static_cast<std::ptrdiff_t>(std::min(end, 40 + offset)),
           packet.begin() + static_cast<std::ptrdiff_t>(end));
  // The length includes the 8-byte fragment header, so 200 bytes of data give 208.
  put16(f, 4, static_cast<uint16_t>(f.size() - 40));
  return f;
}

std::optional<ParsedPacket> ParsePacket(ConstBytes packet) {
  ParsedPacket out;
  const uint8_t* p = packet.data();
  size_t hlen = 0;
  size_t total = 0;
  if (packet.size() >= 20 && p[0] >> 4 == 4) {
    out.version = 4;
    hlen = (p[0] & 0x0f) * 4;
    total = get16(p + 2);
    out.protocol = p[9];
    out.src.ip = IpAddress::V4(p + 12);
    out.dst.ip = IpAddress::V4(p + 16);
    if (fold(sum(p, hlen)) != 0) return std::nullopt;
  } else if (packet.size() >= 40 && p[0] >> 4 == 6) {
    out.version = 6;
    hlen = 40;
    total = 40 + get16(p + 4);
    out.protocol = p[6];
    out.src.ip = IpAddress::V6(p + 8);
    out.dst.ip = IpAddress::V6(p + 24);
  } else {
    return std::nullopt;
  }
  // Rejects a packet cut short of its stated length. Bytes beyond that length are tolerated and
  // left out of the payload and checksum.
  if (total > packet.size() || total < hlen) return std::nullopt;
  const uint8_t* l4 = p + hlen;
  size_t l4len = total - hlen;
  uint32_t pseudo = pseudoSum(out.src.ip, out.dst.ip, out.protocol, l4len);
  if (out.protocol == kTcp && l4len >= 20) {
    out.src.port = get16(l4);
    out.dst.port = get16(l4 + 2);
    out.tcp.seq = get32(l4 + 4);
    out.tcp.ack = get32(l4 + 8);
    size_t off = (l4[12] >> 4) * 4;
    out.tcp.flags = l4[13];
    out.tcp.window = get16(l4 + 14);
    if (off > l4len) return std::nullopt;
    // Options between the fixed header and off are skipped, so tcp.mss stays 0 even for a SYN that
    // carries one.
    out.payload.assign(reinterpret_cast<const char*>(l4 + off), l4len - off);
    out.tcp.payload = out.payload;
    out.checksumsOk = fold(sum(l4, l4len, pseudo)) == 0;
  } else if (out.protocol == kUdp && l4len >= 8) {
    out.src.port = get16(l4);
    out.dst.port = get16(l4 + 2);
    out.payload.assign(reinterpret_cast<const char*>(l4 + 8), l4len - 8);
    out.checksumsOk = fold(sum(l4, l4len, pseudo)) == 0;
  } else {
    // Nothing is verified on this path. ICMP, for example, comes out with checksumsOk true, both
    // ports 0 and an empty payload.
    out.checksumsOk = true;
  }
  return out;
}

}  // namespace korvel::network::testing
