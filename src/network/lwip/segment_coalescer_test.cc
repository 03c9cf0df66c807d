/*
 * Feeds hand-built IPv4 and IPv6 TCP packets to SegmentCoalescer and checks what comes out and
 * when. Seg::build makes one packet, run strings several into a transfer, and coalesce puts them
 * through a fresh coalescer and ends the burst. The joining test passes the result through cut,
 * which splits it with the platform's GsoSplitter, and expects the input back. The other tests
 * look at the output directly, and the last one calls Add itself to see which packets leave before
 * any Flush.
 */
#include "network/lwip/segment_coalescer.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/tun/virtio_net_header.h"

namespace korvel::network::lwip {
namespace {

using Packet = std::vector<uint8_t>;
using platform::tun::GsoSplitter;
using platform::tun::VirtioNetHeader;

constexpr size_t kMtu = 1500;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// A plain word-by-word sum, independent of the code under test.
uint32_t referenceSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += get16(p + i);
  // An odd last byte counts as the high half of a word padded with zero.
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

uint32_t pseudo(const Packet& p, size_t ip_len) {
  const bool v6 = ip_len == 40;
  uint32_t sum = v6 ? referenceSum(&p[8], 32) : referenceSum(&p[12], 8);
  // The 6 is TCP's protocol number. The sum may exceed 16 bits here; referenceSum folds it when it
  // is passed on as the seed.
  return sum + 6 + static_cast<uint32_t>(p.size() - ip_len);
}

bool checksumsOk(const Packet& p) {
  const size_t ip_len = (p[0] >> 4) == 4 ? 20 : 40;
  // Data that includes its own correct checksum sums to 0xFFFF, the one's complement form of zero.
  if (ip_len == 20 && referenceSum(p.data(), 20) != 0xFFFF) return false;
  return referenceSum(&p[ip_len], p.size() - ip_len, pseudo(p, ip_len)) == 0xFFFF;
}

// What the stack sends: one TCP segment of a flow with valid checksums.
struct Seg {
  int version = 4;
  uint32_t seq = 1000;
  // Fills the MTU only for IPv4 without options. A full IPv6 segment needs 1440, and 12 bytes of
  // IPv4 TCP options leave 1448; the cases set these by hand.
  size_t payload = kMtu - 40;
  uint8_t flags = kAck;
  uint16_t id = 7;
  uint16_t src_port = 443;
  uint32_t ack = 555;
  uint16_t window = 4000;
  size_t options = 0;  // bytes of NOP options

  Packet build() const {
    const size_t ip_len = version == 4 ? 20 : 40;
    const size_t tcp_len = 20 + options;
    Packet p(ip_len + tcp_len + payload);
    if (version == 4) {
      p[0] = 0x45;
      put16(&p[2], static_cast<uint16_t>(p.size()));
      put16(&p[4], id);
      p[8] = 64;
      p[9] = 6;
      const uint8_t addrs[] = {198, 18, 2, 1, 10, 0, 85, 2};
      std::copy(std::begin(addrs), std::end(addrs), &p[12]);
      // Has to follow the other header fields and relies on bytes 10 and 11 still being zero from
      // the vector's construction.
      put16(&p[10], static_cast<uint16_t>(~referenceSum(p.data(), 20)));
    } else {
      p[0] = 0x60;
      put16(&p[4], static_cast<uint16_t>(p.size() - 40));
      p[6] = 6;
      p[7] = 64;
      for (int i = 0; i < 32; ++i) p[8 + i] = static_cast<uint8_t>(0x20 + i);
    }
    uint8_t* t = &p[ip_len];
    put16(t, src_port);
    put16(t + 2, 40000);
    put32(t + 4, seq);
    put32(t + 8, ack);
    // The header length goes into the high nibble in 32-bit words: 32 bytes give 8, stored as
    // 0x80.
    t[12] = static_cast<uint8_t>((tcp_len / 4) << 4);
    t[13] = flags;
    put16(t + 14, window);
    for (size_t i = 20; i < tcp_len; ++i) t[i] = 1;
    // The pattern depends on the sequence number, so neighbouring segments differ: 1460 bytes
    // further on, each byte is shifted by 180 (1460 mod 256). Swapped or repeated payloads
    // therefore show up in the comparison.
    for (size_t i = 0; i < payload; ++i) t[tcp_len + i] = static_cast<uint8_t>(seq + i * 7);
    // Comes last because it covers the whole segment, with the checksum field itself still zero.
    put16(t + 16, static_cast<uint16_t>(~referenceSum(t, p.size() - ip_len, pseudo(p, ip_len))));
    return p;
  }
};

// The segments that follow `first` in a bulk transfer: sequence numbers and
// IPv4 identifications counting on.
std::vector<Seg> run(Seg first, size_t count, size_t last_payload, uint8_t last_flags) {
  std::vector<Seg> segs;
  for (size_t i = 0; i < count; ++i) {
    Seg s = first;
    // Steps by the first segment's payload, since only the last segment may have another size.
    s.seq = first.seq + static_cast<uint32_t>(i * first.payload);
    s.id = static_cast<uint16_t>(first.id + i);
    if (i + 1 == count) {
      s.payload = last_payload;
      s.flags = last_flags;
    }
    segs.push_back(s);
  }
  return segs;
}

// Feeds the packets, then ends the burst; returns what went out, in order.
std::vector<Packet> coalesce(const std::vector<Packet>& in) {
  SegmentCoalescer c(kMtu);
  std::vector<Packet> out;
  // Copies each packet, because the view may point into the coalescer's buffer, which a later run
  // overwrites.
  auto send = [&](ConstBytes p) { out.emplace_back(p.begin(), p.end()); };
  for (const Packet& p : in) c.Add(p, send);
  c.Flush(send);
  EXPECT_FALSE(c.Pending());
  return out;
}

std::vector<Packet> build(const std::vector<Seg>& segs) {
  std::vector<Packet> out;
  for (const Seg& s : segs) out.push_back(s.build());
  return out;
}

// Cut at the MTU the way the Linux adapter does (or has the kernel do).
std::vector<Packet> cut(Packet large) {
  // The splitter reads a frame with the virtio header in front, so room for it is left before the
  // packet.
  Packet frame(VirtioNetHeader::kSize + large.size());
  std::copy(large.begin(), large.end(), frame.begin() + VirtioNetHeader::kSize);
  auto h = VirtioNetHeader::ForLargeTcp(Bytes(frame).subspan(VirtioNetHeader::kSize), kMtu);
  EXPECT_TRUE(h.ok());
  if (!h.ok()) return {};
  h->WriteTo(frame);
  GsoSplitter splitter;
  EXPECT_FALSE(splitter.Reset(frame));
  std::vector<Packet> out;
  Packet buffer(0xFFFF);
  while (splitter.HasNext()) {
    ConstBytes s = splitter.Next(buffer);
    // Copied at once, since the same buffer is handed to the splitter for every segment.
    out.emplace_back(s.begin(), s.end());
  }
  return out;
}

// A burst of full-sized segments becomes one packet that is valid on its own
// and, cut at the MTU, gives back exactly the segments the stack sent.
TEST(SegmentCoalescerTest, JoinsABurstThatCutsBackIntoTheSameSegments) {
  // In the wrapping case the second segment starts at 0xFFFFFFB4 and the third at 0x568. In the
  // case of 46 segments the first 44 form one packet and the other two join in a second.
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    size_t packets_out;
  } cases[] = {
      {"IPv4, shorter last with PSH", run(Seg{}, 5, 300, kAck | kPsh), 1},
      {"IPv4, all full, no PSH", run(Seg{}, 4, 1460, kAck), 1},
      {"IPv6", run(Seg{.version = 6, .payload = 1440}, 3, 1440, kAck | kPsh), 1},
      {"with options", run(Seg{.payload = 1448, .options = 12}, 3, 100, kAck), 1},
      {"sequence wraps", run(Seg{.seq = 0xFFFFFA00}, 3, 1460, kAck), 1},
      // 44 full segments make 64 280 bytes; a 45th would pass 65 535.
      {"up to the largest IP packet", run(Seg{}, 46, 1460, kAck), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Packet> in = build(c.segs);
    std::vector<Packet> out = coalesce(in);
    ASSERT_EQ(out.size(), c.packets_out);
    std::vector<Packet> back;
    for (const Packet& large : out) {
      EXPECT_LE(large.size(), 0xFFFFu);
      EXPECT_TRUE(checksumsOk(large));
      for (Packet& p : cut(large)) back.push_back(std::move(p));
    }
    // Compares whole packets, so identifications, flags and checksums must come back as well as
    // the data.
    EXPECT_EQ(back, in);
  }
}

// Whatever may not join goes out unchanged and in order.
TEST(SegmentCoalescerTest, LeavesAloneWhatMayNotJoin) {
  const Seg full{};
  // Places a segment right behind `full` in sequence and identification, so that only the field a
  // case changes keeps the two apart.
  auto next = [&](Seg s) {
    s.seq = full.seq + 1460;
    s.id = full.id + 1;
    return s;
  };
  Packet udp = full.build();
  // 17 is UDP. The header checksum no longer matches, which plays no part here: the coalescer
  // turns the packet away at the protocol field.
  udp[9] = 17;
  struct Case {
    const char* name;
    std::vector<Packet> in;
  } cases[] = {
      {"one segment", {full.build()}},
      {"short first", {Seg{.payload = 1000}.build(), next(full).build()}},
      {"first with PSH", {Seg{.flags = kAck | kPsh}.build(), next(full).build()}},
      {"other flow", {full.build(), next(Seg{.src_port = 444}).build()}},
      {"gap in the sequence", {full.build(), Seg{.seq = 1000 + 1461, .id = 8}.build()}},
      {"other acknowledgement", {full.build(), next(Seg{.ack = 556}).build()}},
      {"other window", {full.build(), next(Seg{.window = 4001}).build()}},
      {"identification not counting on", {full.build(), Seg{.seq = 1000 + 1460, .id = 9}.build()}},
      {"FIN", {full.build(), next(Seg{.flags = kAck | kFin}).build()}},
      {"SYN", {Seg{.flags = kSyn | kAck}.build(), next(full).build()}},
      {"other family", {full.build(), next(Seg{.version = 6, .payload = 1440}).build()}},
      {"not TCP", {udp, next(full).build()}},
      {"pure acknowledgements", {Seg{.payload = 0}.build(), Seg{.payload = 0}.build()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two packets joined by mistake would already change the count, and a reordering would change
    // the positions.
    EXPECT_EQ(coalesce(c.in), c.in);
  }
}

// A packet that cannot join sends the pending run first; one with PSH closes
// the run, so it goes out at once rather than at the end of the burst.
TEST(SegmentCoalescerTest, KeepsTheOrderAndSendsAClosedRunAtOnce) {
  std::vector<Seg> first = run(Seg{}, 3, 1460, kAck);
  // Without payload it can neither extend a run nor start one, so it passes straight through.
  Seg ack_only{.seq = 9, .payload = 0, .src_port = 80};
  // Carries on where `first` stopped, with identification 7 + 3 = 10, but has to open a run of its
  // own because the earlier one is gone by then.
  std::vector<Seg> second = run(Seg{.seq = 1000 + 3 * 1460, .id = 10}, 2, 10, kAck | kPsh);

  SegmentCoalescer c(kMtu);
  std::vector<Packet> out;
  auto send = [&](ConstBytes p) { out.emplace_back(p.begin(), p.end()); };
  for (const Seg& s : first) c.Add(s.build(), send);
  // All three segments are full and none has PSH, so the run is still open for more.
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(c.Pending());
  c.Add(ack_only.build(), send);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), 40 + 3 * 1460u);
  EXPECT_EQ(out[1], ack_only.build());
  for (const Seg& s : second) c.Add(s.build(), send);
  // No Flush was called: the 10-byte segment with PSH closed the run, and Add sent it.
  EXPECT_FALSE(c.Pending());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].size(), 40 + 1460 + 10u);
  // Byte 13 of the TCP header, behind 20 bytes of IPv4: the first segment's ACK with the last
  // one's PSH added.
  EXPECT_EQ(out[2][20 + 13], kAck | kPsh);
}

}  // namespace
}  // namespace korvel::network::lwip
