/*
 * Checks the checksum helpers, the encoding of the virtio header, its use to request segmentation,
 * and the splitting of large packets, against packets built byte by byte here. A packet is made
 * with zero checksums, put behind a header into one frame and given to a splitter, whose output is
 * copied out and compared with the source packet. Checksums are judged by a separate summing
 * routine, so an error in the tested sum cannot confirm itself. A splitter must be reset on a
 * frame before it is drained, and that frame has to outlive the draining.
 */
#include "platform/tun/virtio_net_header.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvel::platform::tun {
namespace {

using Packet = std::vector<uint8_t>;

// Bits of byte 13 of the TCP header. They are chosen for how splitting treats them: CWR belongs to
// the first segment alone, FIN and PSH to the last alone, and ACK to each one.
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t{get16(p)} << 16 | get16(p + 2); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// A plain word-by-word sum, independent of the code under test.
uint32_t referenceSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  // Writing the bound as i + 1 < n keeps n = 0 from wrapping around, and leaves an odd last byte
  // for the next step. No carry is lost before the fold: even 65535 bytes make at most 32768
  // words, whose sum stays below 2^32.
  for (size_t i = 0; i + 1 < n; i += 2) sum += get16(p + i);
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Folded but not complemented, so a range that includes its own correct checksum gives 0xFFFF.
  // With n = 0 the pointer is never read and the call just folds `sum`, which the tests use to
  // build pseudo-header sums.
  return sum;
}

// True when the transport checksum of `packet` verifies.
bool transportChecksumOk(const Packet& packet, size_t ip_len) {
  const bool v6 = (packet[0] >> 4) == 6;
  const size_t seg = packet.size() - ip_len;
  // The pseudo-header starts with both addresses: 32 bytes from offset 8 in IPv6, 8 bytes from
  // offset 12 in IPv4.
  uint32_t sum = v6 ? referenceSum(packet.data() + 8, 32) : referenceSum(packet.data() + 12, 8);
  // In IPv6 this is the next-header byte, which names the transport only because these packets
  // carry no extension headers.
  sum += v6 ? packet[6] : packet[9];
  sum += static_cast<uint32_t>(seg);
  return referenceSum(packet.data() + ip_len, seg, sum) == 0xFFFF;
}

// An IPv4 or IPv6 packet with a TCP (`tcp_len` header bytes) or UDP header and
// `payload` bytes counting up from 0.
Packet makePacket(int version, bool tcp, size_t payload, uint8_t tcp_flags = kAck,
                  size_t tcp_len = 20) {
  const size_t ip_len = version == 4 ? 20 : 40;
  const size_t l4 = tcp ? tcp_len : 8;
  // The vector starts zeroed, so both the IPv4 header checksum and the transport checksum stay 0
  // unless a test sets them.
  Packet p(ip_len + l4 + payload);
  const uint8_t proto = tcp ? 6 : 17;
  if (version == 4) {
    p[0] = 0x45;
    put16(&p[2], static_cast<uint16_t>(p.size()));
    // A known starting identification, so that the split test can expect 0x1234 + i in segment i.
    put16(&p[4], 0x1234);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = proto;
    const uint8_t addrs[] = {10, 0, 85, 2, 198, 18, 2, 1};
    std::copy(std::begin(addrs), std::end(addrs), &p[12]);
  } else {
    p[0] = 0x60;
    // Unlike the IPv4 total length, this field leaves out the fixed 40-byte header.
    put16(&p[4], static_cast<uint16_t>(p.size() - 40));
    p[6] = proto;
    p[7] = 64;
    for (int i = 0; i < 32; ++i) p[8 + i] = static_cast<uint8_t>(0xA0 + i);
  }
  uint8_t* t = &p[ip_len];
  put16(t, 40000);
  put16(t + 2, 5201);
  if (tcp) {
    put16(t + 4, 0x0102);
    put16(t + 6, 0x0304);  // seq 0x01020304
    // The data offset counts 4-byte words in the upper half of the byte: a 32-byte header gives 8,
    // stored as 0x80.
    t[12] = static_cast<uint8_t>((tcp_len / 4) << 4);
    t[13] = tcp_flags;
    put16(t + 14, 0xFFFF);
    for (size_t i = 20; i < tcp_len; ++i) t[i] = 1;  // NOP options
  } else {
    put16(t + 4, static_cast<uint16_t>(8 + payload));
  }
  // The pattern repeats every 256 bytes, so a slice that starts at payload offset 1000 begins with
  // 1000 mod 256 = 232.
  for (size_t i = 0; i < payload; ++i) p[ip_len + l4 + i] = static_cast<uint8_t>(i);
  return p;
}

// WriteTo fills just the first kSize bytes of the frame, and the packet follows directly. Offsets
// such as csum_start therefore count from the packet, not from the frame.
Packet frameOf(const VirtioNetHeader& h, const Packet& packet) {
  Packet frame(VirtioNetHeader::kSize + packet.size());
  h.WriteTo(frame);
  std::copy(packet.begin(), packet.end(), frame.begin() + VirtioNetHeader::kSize);
  return frame;
}

// The checksum field sits 16 bytes into a TCP header and 6 into a UDP header. hdr_len stays 0, so
// the tests built on this expect Reset to accept a frame without that hint.
VirtioNetHeader gsoHeader(uint8_t type, uint16_t gso_size, uint16_t transport_start, bool tcp) {
  VirtioNetHeader h;
  h.flags = VirtioNetHeader::kNeedsChecksum;
  h.gso_type = type;
  h.gso_size = gso_size;
  h.csum_start = transport_start;
  h.csum_offset = tcp ? 16 : 6;
  return h;
}

std::vector<Packet> splitAll(GsoSplitter& splitter) {
  std::vector<Packet> out;
  Packet buffer(0xFFFF);
  while (splitter.HasNext()) {
    // The same buffer serves each call, so a segment has to be copied out before the next one
    // overwrites it.
    ConstBytes seg = splitter.Next(buffer);
    out.emplace_back(seg.begin(), seg.end());
  }
  return out;
}

TEST(OnesComplementSumTest, MatchesTheWorkedExampleAndOddLengths) {
  // RFC 1071, section 3.
  const uint8_t bytes[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  // The words 0x0001, 0xF203, 0xF4F5 and 0xF6F7 add up to 0x2DDF0; adding the carry 2 back in
  // gives 0xDDF2.
  EXPECT_EQ(OnesComplementSum(bytes), 0xDDF2u);
  Packet odd = makePacket(4, false, 1001);
  // Length 0 must return the seed alone, the odd lengths exercise the zero padding, and 1029 is
  // the whole packet: 20 + 8 + 1001.
  for (size_t n : {0u, 1u, 2u, 3u, 5u, 7u, 1029u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(OnesComplementSum(ConstBytes(odd.data(), n), 0x1234),
              referenceSum(odd.data(), n, 0x1234));
  }
  EXPECT_EQ(FinishChecksum(0xDDF2), 0x220D);
}

TEST(VirtioNetHeaderTest, WritesWhatItParses) {
  // Values in declaration order, from flags to csum_offset. They all differ, so two fields swapped
  // in only one direction would show up.
  VirtioNetHeader h{1, 4, 74, 1448, 54, 16};
  uint8_t bytes[VirtioNetHeader::kSize];
  h.WriteTo(bytes);
  auto parsed = VirtioNetHeader::Parse(bytes);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->flags, 1);
  EXPECT_EQ(parsed->gso_type, 4);
  EXPECT_EQ(parsed->hdr_len, 74);
  EXPECT_EQ(parsed->gso_size, 1448);
  EXPECT_EQ(parsed->csum_start, 54);
  EXPECT_EQ(parsed->csum_offset, 16);
  EXPECT_FALSE(VirtioNetHeader::Parse(ConstBytes(bytes, 9)).ok());
}

// Each segment of a large TCP packet: its own slice of the payload, the
// sequence number of that slice, flags as if the sender had sent it, lengths
// and checksums that verify.
TEST(GsoSplitterTest, SplitsLargeTcpSegments) {
  // An empty `sizes` means that the slice lengths are only computed, not pinned. The cases cover
  // an exact multiple, which must not yield an empty last segment, a short tail, a packet near the
  // IPv4 limit, and a payload smaller than one segment.
  struct Case {
    int version;
    size_t payload, gso, tcp_len;
    std::vector<size_t> sizes;
  } cases[] = {
      {4, 3000, 1000, 32, {1000, 1000, 1000}},
      {6, 2500, 1200, 20, {1200, 1200, 100}},
      {4, 65495 - 20 - 20, 1460, 20, {}},
      {4, 500, 1460, 20, {500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "IPv" << c.version << " payload " << c.payload);
    const size_t ip_len = c.version == 4 ? 20 : 40;
    Packet big = makePacket(c.version, true, c.payload, kAck | kPsh | kFin | kCwr, c.tcp_len);
    auto type = c.version == 4 ? VirtioNetHeader::kGsoTcpV4 : VirtioNetHeader::kGsoTcpV6;
    Packet frame = frameOf(gsoHeader(type, static_cast<uint16_t>(c.gso), ip_len, true), big);
    GsoSplitter splitter;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(splitter.Reset(frame));
    std::vector<Packet> segs = splitAll(splitter);
    // Division rounded up: 2500 bytes at 1200 give (2500 + 1199) / 1200 = 3 segments, the last
    // with 100 bytes.
    const size_t expected = (c.payload + c.gso - 1) / c.gso;
    ASSERT_EQ(segs.size(), expected);
    size_t offset = 0;
    for (size_t i = 0; i < segs.size(); ++i) {
      SCOPED_TRACE(i);
      const Packet& s = segs[i];
      const size_t n = std::min(c.gso, c.payload - offset);
      if (!c.sizes.empty()) {
        EXPECT_EQ(n, c.sizes[i]);
      }
      ASSERT_EQ(s.size(), ip_len + c.tcp_len + n);
      if (c.version == 4) {
        EXPECT_EQ(get16(&s[2]), s.size());
        // Each IPv4 segment is a packet of its own and takes the next identification.
        EXPECT_EQ(get16(&s[4]), 0x1234 + i);
        EXPECT_EQ(referenceSum(s.data(), 20), 0xFFFF);
      } else {
        EXPECT_EQ(get16(&s[4]), s.size() - 40);
      }
      const uint8_t* t = &s[ip_len];
      // The sequence number advances by the payload already sent: with slices of 1000 bytes the
      // second segment carries 0x01020304 + 1000 = 0x010206EC.
      EXPECT_EQ(get32(t + 4), 0x01020304u + offset);
      uint8_t flags = kAck;
      if (i == 0) flags |= kCwr;
      // A FIN or PSH on an earlier segment would announce the end of the data too soon. A lone
      // segment is both first and last, and so keeps all the flags.
      if (i + 1 == segs.size()) flags |= kPsh | kFin;
      EXPECT_EQ(t[13], flags);
      EXPECT_TRUE(transportChecksumOk(s, ip_len));
      EXPECT_TRUE(std::equal(s.begin() + ip_len + c.tcp_len, s.end(),
                             big.begin() + ip_len + c.tcp_len + offset));
      offset += n;
    }
    EXPECT_EQ(offset, c.payload);
  }
}

TEST(GsoSplitterTest, SplitsLargeUdpPacketsIntoDatagrams) {
  for (int version : {4, 6}) {
    SCOPED_TRACE(version);
    const size_t ip_len = version == 4 ? 20 : 40;
    Packet big = makePacket(version, false, 2500);
    Packet frame = frameOf(gsoHeader(VirtioNetHeader::kGsoUdpL4, 1000, ip_len, false), big);
    GsoSplitter splitter;
    ASSERT_FALSE(splitter.Reset(frame));
    std::vector<Packet> segs = splitAll(splitter);
    ASSERT_EQ(segs.size(), 3u);
    for (size_t i = 0; i < segs.size(); ++i) {
      const size_t n = i < 2 ? 1000 : 500;
      ASSERT_EQ(segs[i].size(), ip_len + 8 + n);
      // The UDP length must be rewritten for each datagram: 1008, 1008 and 508, rather than the
      // 2508 of the large packet.
      EXPECT_EQ(get16(&segs[i][ip_len + 4]), 8 + n);
      EXPECT_TRUE(transportChecksumOk(segs[i], ip_len));
      // The first payload byte identifies the slice: 0, then 232, then 208 (2000 mod 256).
      EXPECT_EQ(segs[i][ip_len + 8], static_cast<uint8_t>(i * 1000));
    }
  }
}

// A single packet comes out in place; a checksum the kernel left partial is
// completed from the pseudo-header sum it put in the field.
TEST(GsoSplitterTest, CompletesPartialChecksumsOfSinglePackets) {
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp);
    Packet p = makePacket(4, tcp, 777);
    const size_t field = 20 + (tcp ? 16 : 6);
    uint32_t pseudo = referenceSum(&p[12], 8) + (tcp ? 6 : 17) + (p.size() - 20);
    // The sum is stored folded but not complemented. Summing from csum_start to the end then takes
    // the pseudo-header in through this field, and complementing the result gives the final
    // checksum.
    put16(&p[field], static_cast<uint16_t>(referenceSum(nullptr, 0, pseudo)));
    VirtioNetHeader h;
    h.flags = VirtioNetHeader::kNeedsChecksum;
    h.csum_start = 20;
    h.csum_offset = tcp ? 16 : 6;
    Packet frame = frameOf(h, p);
    GsoSplitter splitter;
    ASSERT_FALSE(splitter.Reset(frame));
    Packet unused(16);
    ConstBytes out = splitter.Next(unused);
    EXPECT_FALSE(splitter.HasNext());
    // Comparing addresses rather than contents proves that the packet was completed inside the
    // frame and not copied to the buffer.
    EXPECT_EQ(out.data(), frame.data() + VirtioNetHeader::kSize);
    EXPECT_TRUE(transportChecksumOk(Packet(out.begin(), out.end()), 20));
  }
  Packet plain = makePacket(6, true, 10);
  Packet frame = frameOf(VirtioNetHeader{}, plain);
  GsoSplitter splitter;
  ASSERT_FALSE(splitter.Reset(frame));
  Packet unused(16);
  ConstBytes out = splitter.Next(unused);
  // Without kNeedsChecksum nothing may be touched, so even the zero checksum of this packet comes
  // back as it was.
  EXPECT_EQ(Packet(out.begin(), out.end()), plain);
}

// For a stack that takes large TCP segments: one packet with its checksums
// complete; UDP and a TCP packet too long for an IP packet are still cut.
TEST(GsoSplitterTest, KeepsALargeTcpPacketWholeWhenAsked) {
  for (int version : {4, 6}) {
    SCOPED_TRACE(version);
    const size_t ip_len = version == 4 ? 20 : 40;
    // Both checksums are left zero, as stale as they come.
    Packet big = makePacket(version, true, 20000, kAck | kPsh, 32);
    auto type = version == 4 ? VirtioNetHeader::kGsoTcpV4 : VirtioNetHeader::kGsoTcpV6;
    Packet frame = frameOf(gsoHeader(type, 1448, ip_len, true), big);
    GsoSplitter splitter({.keep_tcp_whole = true});
    ASSERT_FALSE(splitter.Reset(frame));
    std::vector<Packet> out = splitAll(splitter);
    // At 1448 bytes a segment this payload would otherwise become 14 packets.
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), big.size());
    if (version == 4) {
      EXPECT_EQ(referenceSum(out[0].data(), 20), 0xFFFF);
    }
    EXPECT_TRUE(transportChecksumOk(out[0], ip_len));
    EXPECT_TRUE(std::equal(out[0].begin() + ip_len + 32, out[0].end(), big.begin() + ip_len + 32));

    Packet udp = makePacket(version, false, 2500);
    Packet udp_frame = frameOf(gsoHeader(VirtioNetHeader::kGsoUdpL4, 1000, ip_len, false), udp);
    // Resetting the same splitter replaces the drained TCP packet while its options stay, which
    // shows that keep_tcp_whole has no effect on UDP.
    ASSERT_FALSE(splitter.Reset(udp_frame));
    EXPECT_EQ(splitAll(splitter).size(), 3u);
  }
  // A stack that does not verify transport checksums gets them as the kernel
  // left them, whole packet or slice; the IPv4 header's is still made right.
  GsoSplitter trusting({.keep_tcp_whole = true, .complete_transport_checksums = false});
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp);
    const size_t field = 20 + (tcp ? 16 : 6);
    Packet big = makePacket(4, tcp, 3000);
    // A marker value: finding it again in each output packet shows that the field was carried over
    // and not recomputed.
    put16(&big[field], 0xABCD);
    put16(&big[10], 0);
    auto type = tcp ? VirtioNetHeader::kGsoTcpV4 : VirtioNetHeader::kGsoUdpL4;
    Packet frame = frameOf(gsoHeader(type, 1448, 20, tcp), big);
    ASSERT_FALSE(trusting.Reset(frame));
    std::vector<Packet> out = splitAll(trusting);
    // The 3000 UDP bytes are cut into 1448, 1448 and 104.
    ASSERT_EQ(out.size(), tcp ? 1u : 3u);
    for (const Packet& packet : out) {
      EXPECT_EQ(referenceSum(packet.data(), 20), 0xFFFF);
      EXPECT_EQ(packet[field] << 8 | packet[field + 1], 0xABCD);
    }
  }
  // The IPv6 payload length reaches its maximum of 65535 exactly, but with the 40-byte header the
  // packet has 65575 bytes, more than kMaxSegment.
  Packet huge = makePacket(6, true, 0xFFFF - 20);
  put16(&huge[4], 0xFFFF);
  GsoSplitter splitter({.keep_tcp_whole = true});
  Packet huge_frame = frameOf(gsoHeader(VirtioNetHeader::kGsoTcpV6, 1440, 40, true), huge);
  ASSERT_FALSE(splitter.Reset(huge_frame));
  // The 65515 payload bytes make 46 segments of at most 1440.
  EXPECT_EQ(splitAll(splitter).size(), (0xFFFFu - 20 + 1439) / 1440);
}

// The header asking the kernel to cut a large TCP packet at the MTU, and the
// packets that are not such.
TEST(VirtioNetHeaderTest, AsksTheKernelToCutLargeTcpPacketsAtTheMtu) {
  for (int version : {4, 6}) {
    SCOPED_TRACE(version);
    const size_t ip_len = version == 4 ? 20 : 40;
    Packet big = makePacket(version, true, 5000, kAck, 32);
    // Success also writes to the packet: its TCP checksum field is changed, which the last check
    // of this loop reads back.
    auto h = VirtioNetHeader::ForLargeTcp(big, 1500);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->flags, VirtioNetHeader::kNeedsChecksum);
    EXPECT_EQ(h->gso_type, version == 4 ? VirtioNetHeader::kGsoTcpV4 : VirtioNetHeader::kGsoTcpV6);
    EXPECT_EQ(h->hdr_len, ip_len + 32);
    // The segment size counts payload only, so the headers come off the MTU: 1448 for IPv4 and
    // 1428 for IPv6.
    EXPECT_EQ(h->gso_size, 1500 - ip_len - 32);
    EXPECT_EQ(h->csum_start, ip_len);
    EXPECT_EQ(h->csum_offset, 16);
    // The field holds the pseudo-header's sum, which the kernel completes.
    uint32_t pseudo = version == 4 ? referenceSum(&big[12], 8) : referenceSum(&big[8], 32);
    // 6 is the TCP protocol number and 5032 the TCP length, 32 header bytes plus 5000 of payload.
    EXPECT_EQ(get16(&big[ip_len + 16]), referenceSum(nullptr, 0, pseudo + 6 + 5032));
  }
  Packet tcp4 = makePacket(4, true, 3000);
  // Takes the packet by value, so each case alters its own copy and `tcp4` stays intact for the
  // next.
  auto with = [](Packet p, auto change) {
    change(p);
    return p;
  };
  // Several cases sit right on a limit: 1460 payload bytes make a packet of exactly 1500, and 20 +
  // 60 header bytes at an MTU of 80 leave no room for payload. Byte 32 is the TCP data offset,
  // where 4 words would mean 16 bytes, below the minimum of 20.
  struct Case {
    const char* name;
    Packet packet;
    size_t mtu = 1500;
  } refused[] = {
      {"not longer than the MTU", makePacket(4, true, 1460)},
      {"UDP", makePacket(4, false, 3000)},
      {"IPv4 fragment", with(tcp4, [](Packet& p) { p[6] = 0x20; })},
      {"IPv4 length mismatch", with(tcp4, [](Packet& p) { put16(&p[2], 100); })},
      {"IPv6 extension header", with(makePacket(6, true, 3000), [](Packet& p) { p[6] = 0; })},
      {"TCP data offset 4", with(tcp4, [](Packet& p) { p[32] = 0x40; })},
      {"headers as long as the MTU", makePacket(4, true, 3000, kAck, 60), 80},
      {"IP version 5", with(tcp4, [](Packet& p) { p[0] = 0x55; })},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Packet p = c.packet;
    EXPECT_FALSE(VirtioNetHeader::ForLargeTcp(p, c.mtu).ok());
    // A refused packet must come back byte for byte, so that the caller can still send it another
    // way.
    EXPECT_EQ(p, c.packet);
  }
}

TEST(GsoSplitterTest, RefusesFramesThatDoNotAddUp) {
  const Packet tcp4 = makePacket(4, true, 3000);
  const Packet tcp6 = makePacket(6, true, 3000);
  const VirtioNetHeader tso4 = gsoHeader(VirtioNetHeader::kGsoTcpV4, 1000, 20, true);
  const VirtioNetHeader tso6 = gsoHeader(VirtioNetHeader::kGsoTcpV6, 1000, 40, true);
  auto with = [](Packet p, auto change) {
    change(p);
    return p;
  };
  auto header = [](VirtioNetHeader h, auto change) {
    change(h);
    return h;
  };
  // Each frame starts from a valid one and is bent in one respect, with lengths adjusted where the
  // packet is cut.
  struct Case {
    const char* name;
    Packet frame;
  } cases[] = {
      {"shorter than a header", Packet(5)},
      {"header without a packet", frameOf(VirtioNetHeader{}, {})},
      {"IP version 5", frameOf(VirtioNetHeader{}, with(tcp4, [](Packet& p) { p[0] = 0x55; }))},
      {"checksum start past the end", frameOf(header(VirtioNetHeader{},
                                                     [](auto& h) {
                                                       h.flags = VirtioNetHeader::kNeedsChecksum;
                                                       // The packet has 3040 bytes, so this start lies well
                                                       // outside it.
                                                       h.csum_start = 4000;
                                                     }),
                                              tcp4)},
      {"checksum field past the end", frameOf(header(VirtioNetHeader{},
                                                     [&](auto& h) {
                                                       h.flags = VirtioNetHeader::kNeedsChecksum;
                                                       // The start itself is the last valid byte, 3039, but
                                                       // the two-byte field would run one byte past the
                                                       // end.
                                                       h.csum_start =
                                                           static_cast<uint16_t>(tcp4.size() - 1);
                                                       h.csum_offset = 0;
                                                     }),
                                              tcp4)},
      {"segment size 0", frameOf(header(tso4, [](auto& h) { h.gso_size = 0; }), tcp4)},
      {"UDP fragmentation offload",
       frameOf(header(tso4, [](auto& h) { h.gso_type = VirtioNetHeader::kGsoUdp; }), tcp4)},
      {"unknown type", frameOf(header(tso4, [](auto& h) { h.gso_type = 9; }), tcp4)},
      {"ECN not negotiated",
       frameOf(header(tso4, [](auto& h) { h.gso_type |= VirtioNetHeader::kGsoEcn; }), tcp4)},
      {"TCPv4 type on IPv6", frameOf(tso4, tcp6)},
      {"TCPv6 type on IPv4", frameOf(tso6, tcp4)},
      {"UDP type on TCP",
       frameOf(header(tso4, [](auto& h) { h.gso_type = VirtioNetHeader::kGsoUdpL4; }), tcp4)},
      {"IPv4 length mismatch", frameOf(tso4, with(tcp4, [](Packet& p) { put16(&p[2], 100); }))},
      {"IPv4 header length 4", frameOf(tso4, with(tcp4, [](Packet& p) { p[0] = 0x41; }))},
      {"IPv4 header longer than the packet",
       frameOf(tso4, with(Packet(tcp4.begin(), tcp4.begin() + 40),
                          [](Packet& p) {
                            // Header length 15 means 60 bytes, while the packet has 40. The total
                            // length is set to match those 40, so a length mismatch cannot be what
                            // gets the frame refused.
                            p[0] = 0x4F;
                            put16(&p[2], 40);
                          }))},
      {"IPv4 fragment", frameOf(tso4, with(tcp4, [](Packet& p) { p[6] = 0x20; }))},
      {"IPv6 length mismatch", frameOf(tso6, with(tcp6, [](Packet& p) { put16(&p[4], 10); }))},
      {"IPv6 transport inside the fixed header",
       frameOf(header(tso6, [](auto& h) { h.csum_start = 20; }), tcp6)},
      {"TCP data offset 4", frameOf(tso4, with(tcp4, [](Packet& p) { p[32] = 0x40; }))},
      {"TCP header cut short", frameOf(tso4, with(Packet(tcp4.begin(), tcp4.begin() + 30),
                                                  [](Packet& p) { put16(&p[2], 30); }))},
      {"TCP options past the end", frameOf(tso4, with(Packet(tcp4.begin(), tcp4.begin() + 44),
                                                      [](Packet& p) {
                                                        put16(&p[2], 44);
                                                        // A data offset of 15 words claims 60 bytes of TCP
                                                        // header where only 24 follow the IP header.
                                                        p[32] = 0xF0;
                                                      }))},
      {"IPv6 segment longer than an IP packet",
       frameOf(header(tso6, [](auto& h) { h.gso_size = 0xFFFF; }),
               with(makePacket(6, true, 0xFFFF - 20), [](Packet& p) { put16(&p[4], 0xFFFF); }))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Packet frame = c.frame;
    GsoSplitter splitter;
    EXPECT_TRUE(splitter.Reset(frame));
    // A failed Reset must leave nothing to take, so a loop on HasNext ends at once.
    EXPECT_FALSE(splitter.HasNext());
  }
}

}  // namespace
}  // namespace korvel::platform::tun
