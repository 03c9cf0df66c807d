#pragma once

#include <cstddef>
#include <cstdint>

#include "base/io.h"
#include "base/result.h"

namespace korvel::platform::tun {

// The header that a Linux TUN device opened with IFF_VNET_HDR puts in front of
// every packet (struct virtio_net_hdr, in the host's byte order). With offloads
// on, the kernel hands over one large TCP (or UDP) packet instead of many
// MTU-sized ones, and may leave its transport checksum to be completed.
struct VirtioNetHeader {
  static constexpr size_t kSize = 10;

  static constexpr uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
  static constexpr uint8_t kDataValid = 2;      // VIRTIO_NET_HDR_F_DATA_VALID

  static constexpr uint8_t kGsoNone = 0;
  static constexpr uint8_t kGsoTcpV4 = 1;
  static constexpr uint8_t kGsoUdp = 3;  // UFO: never negotiated, refused
  static constexpr uint8_t kGsoTcpV6 = 4;
  static constexpr uint8_t kGsoUdpL4 = 5;
  static constexpr uint8_t kGsoEcn = 0x80;

  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;

  // The first kSize bytes of `bytes`; fails when there are fewer.
  static Result<VirtioNetHeader> Parse(ConstBytes bytes);
  // The header that has the kernel cut `packet`, a TCP packet longer than
  // `mtu`, into packets of `mtu` bytes (the last one shorter), with the TCP
  // checksum field set to the pseudo-header's sum as that header requires.
  // Fails, leaving the packet alone, for any other packet.
  static Result<VirtioNetHeader> ForLargeTcp(Bytes packet, size_t mtu);
  // Writes the header into the first kSize bytes of `out`.
  void WriteTo(Bytes out) const;
};

// The 16-bit one's complement sum of `bytes` added to `sum`, not folded and
// not complemented. Bytes are taken in network order; an odd last byte is
// padded with zero.
uint32_t OnesComplementSum(ConstBytes bytes, uint32_t sum = 0);
// Folds a sum to 16 bits and complements it: the value of a checksum field.
uint16_t FinishChecksum(uint32_t sum);

// Turns one packet read from the TUN device (header in front) into the plain IP
// packets the stack expects, each no longer than the link's MTU and with every
// checksum complete. A packet without segmentation comes out as itself, in
// place; a large TCP or UDP packet comes out as one segment per `Next` call.
class GsoSplitter {
 public:
  struct Options {
    // A stack that takes TCP segments longer than the MTU may have a large
    // TCP packet whole: one packet instead of dozens, so the stack runs once
    // per read rather than once per slice. UDP is always split, since each
    // slice is a datagram of its own, and so is a TCP packet longer than an
    // IP packet can be.
    bool keep_tcp_whole = false;
    // The kernel leaves a transport checksum partial when it hands over a
    // packet with offloads on. A stack that does not verify the checksums of
    // the local kernel's packets needs no pass over the payload to complete
    // them: without this, TCP and UDP checksums come out as the kernel left
    // them (IPv4 header checksums are always right).
    bool complete_transport_checksums = true;
  };

  GsoSplitter() = default;
  explicit GsoSplitter(Options options) : options_(options) {}

  // Takes the packet (`frame`, header included), which must stay valid and
  // unchanged until the last segment is taken. Fails, taking nothing, for a
  // header or packet that does not add up (the packet is then to be dropped).
  Error Reset(Bytes frame);

  // The longest segment Next produces.
  static constexpr size_t kMaxSegment = 0xFFFF;

  // True while segments remain.
  bool HasNext() const { return next_ < count_; }
  // The next packet: either a view into the frame (no segmentation) or `out`
  // filled with the next segment. `out` must hold kMaxSegment bytes; a
  // shorter one is a programming error.
  ConstBytes Next(Bytes out);

 private:
  ConstBytes segment(size_t index, Bytes out) const;
  void completeWholeTcp();

  Options options_;

  Bytes packet_;        // the IP packet, header stripped
  size_t ip_len_ = 0;   // length of the IP header (with IPv6 extension headers)
  size_t hdr_len_ = 0;  // IP and transport headers together
  size_t seg_size_ = 0;
  bool ipv6_ = false;
  bool tcp_ = false;
  size_t count_ = 0;
  size_t next_ = 0;
};

}  // namespace korvel::platform::tun
