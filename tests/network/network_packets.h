#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/ip_address.h"

namespace korvel::network::testing {

// Hand-made IPv4 and IPv6 packets for feeding an IP device, and a parser for
// what comes out of it. The address family follows the addresses.

struct Endpoint {
  IpAddress ip;
  uint16_t port = 0;
  std::string String() const;
  friend bool operator==(const Endpoint& a, const Endpoint& b) {
    return a.ip == b.ip && a.port == b.port;
  }
};

Endpoint Ep(std::string_view ip, uint16_t port);

enum TcpFlags : uint8_t {
  kFin = 0x01,
  kSyn = 0x02,
  kRst = 0x04,
  kPsh = 0x08,
  kAck = 0x10,
};

struct TcpSegment {
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0xffff;
  uint16_t mss = 0;  // sent as an option when non-zero
  std::string payload;
};

std::vector<uint8_t> TcpPacket(const Endpoint& src, const Endpoint& dst, const TcpSegment& seg);
std::vector<uint8_t> UdpPacket(const Endpoint& src, const Endpoint& dst, std::string_view payload);

// One fragment of an IPv4 packet (without options): `length` bytes of its
// payload from `offset` (a multiple of 8), under identification `id`, with the
// more-fragments flag when `more`. The header's checksum is valid.
std::vector<uint8_t> Ipv4Fragment(const std::vector<uint8_t>& packet, size_t offset, size_t length,
                                  bool more, uint16_t id);
// The same for an IPv6 packet without extension headers: the fragment carries
// a fragment header with identification `id`.
std::vector<uint8_t> Ipv6Fragment(const std::vector<uint8_t>& packet, size_t offset, size_t length,
                                  bool more, uint32_t id);

struct ParsedPacket {
  int version = 0;
  uint8_t protocol = 0;  // 6 TCP, 17 UDP, 1 ICMP, 58 ICMPv6
  Endpoint src;
  Endpoint dst;
  TcpSegment tcp;       // for TCP
  std::string payload;  // TCP or UDP payload
  bool checksumsOk = false;
};

// Nothing for a packet that is not well-formed IPv4 or IPv6.
std::optional<ParsedPacket> ParsePacket(ConstBytes packet);

}  // namespace korvel::network::testing
