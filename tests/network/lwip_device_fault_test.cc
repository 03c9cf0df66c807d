// Packets that once made the stack misbehave, each kept as a fixture: reads
// past the end of a packet, ICMPv6 errors without a source address, and packet
// buffers left behind when a device closes. The build runs them under
// AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer, which turn
// each of those faults into a failure.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define KORVEL_LEAK_CHECK 1
#endif

#include <functional>
#include <string>
#include <vector>

#include "network_device_harness.h"

namespace korvel::network::testing {
namespace {

using namespace std::chrono_literals;

constexpr Duration kWait = 10s;

std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// An IPv6 header from fd00::2 to 2001:db8::53 with the given payload length
// (4 hex digits) and next header (2 hex digits), followed by `rest`.
std::vector<uint8_t> ipv6(std::string_view payloadLength, std::string_view nextHeader,
                          std::string_view rest = "") {
  return fromHex(std::string("60000000") + std::string(payloadLength) + std::string(nextHeader) +
                 "40" + "fd000000000000000000000000000002" + "20010db8000000000000000000000053" +
                 std::string(rest));
}

struct Fixture {
  const char* name;
  std::vector<uint8_t> packet;
};

// The device still carries traffic after the fixtures.
void expectStillWorking(DeviceHarness& h, size_t sessionsBefore) {
  ASSERT_TRUE(h.Send(UdpPacket(Ep("fd00::2", 4000), Ep("2001:db8::53", 53), "after")).err.ok());
  ASSERT_TRUE(h.Listener().WaitSockets(sessionsBefore + 1, kWait));
  auto session = h.Listener().Sockets().back();
  ASSERT_TRUE(session->WaitSent(1, kWait));
  EXPECT_EQ(session->Sent()[0].payload, "after");
}

TEST(LwipDeviceFaultTest, ExtensionHeadersCutShortAreDroppedWithoutReadingPastThePacket) {
  // Each packet ends exactly where the stack used to read one or two bytes
  // more: a header's length byte, or an option's length byte.
  const Fixture fixtures[] = {
      {"hop-by-hop announced, no bytes of it", ipv6("0000", "00")},
      {"destination options announced, no bytes of it", ipv6("0000", "3c")},
      {"routing header announced, no bytes of it", ipv6("0000", "2b")},
      {"fragment header announced, no bytes of it", ipv6("0000", "2c")},
      {"hop-by-hop of one byte", ipv6("0001", "00", "3b")},
      // PadN over bytes 2..6, then an option type in the header's last byte.
      {"hop-by-hop option type in the last byte", ipv6("0008", "00", "3b00 0103 000000 01")},
      {"destination option type in the last byte", ipv6("0008", "3c", "3b00 0103 000000 01")},
      // A whole hop-by-hop header announcing destination options that are not there.
      {"hop-by-hop, then nothing of the next header", ipv6("0008", "00", "3c00 0104 00000000")},
  };
  DeviceHarness h;
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    IoResult r = h.Send(f.packet);
    EXPECT_TRUE(r.err.ok()) << r.err.Message();
    EXPECT_EQ(r.n, f.packet.size());
  }
  EXPECT_TRUE(h.Listener().Sockets().empty());
  expectStillWorking(h, 0);
}

TEST(LwipDeviceFaultTest, Icmpv6ErrorsWithoutASourceAddressAreNotSent) {
  // Each packet makes the stack answer with an ICMPv6 error, which needs a
  // source address of the interface; it has no IPv6 address.
  const Fixture fixtures[] = {
      {"unknown next header", ipv6("0000", "fd")},
      {"fragment with more to come, length not a multiple of 8",
       ipv6("000c", "2c", "1100 0001 00000001 00000000")},
      {"hop-by-hop option that asks for a parameter problem",
       ipv6("0008", "00", "3b00 8004 00000000")},
      {"routing header with segments left and an odd length",
       ipv6("0010", "2b", "3b01 0001 00000000 0000000000000000")},
      {"hop-by-hop after another extension header", ipv6("0008", "3c", "0000 0104 00000000")},
  };
  DeviceHarness h;
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    IoResult r = h.Send(f.packet);
    EXPECT_TRUE(r.err.ok()) << r.err.Message();
    EXPECT_EQ(r.n, f.packet.size());
  }
  expectStillWorking(h, 0);
}

struct Fragmented {
  const char* name;
  Endpoint app;
  Endpoint dns;
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>&, size_t, size_t, bool)> fragment;
};

const Fragmented kFragmented[] = {
    {"IPv4", Ep("198.18.0.2", 5000), Ep("203.0.113.5", 53),
     [](const std::vector<uint8_t>& p, size_t offset, size_t length, bool more) {
       return Ipv4Fragment(p, offset, length, more, 7);
     }},
    {"IPv6", Ep("fd00::2", 5000), Ep("2001:db8::53", 53),
     [](const std::vector<uint8_t>& p, size_t offset, size_t length, bool more) {
       return Ipv6Fragment(p, offset, length, more, 7);
     }},
};

// A datagram partly reassembled when its device closes: the stack, which
// outlives devices, must not keep its fragments. Kept, they are memory that
// only a timer of a later device would free, and a later device could even
// complete the datagram with fragments of its own.
TEST(LwipDeviceFaultTest, ClosingTheDeviceDropsPartlyReassembledDatagrams) {
  for (const Fragmented& f : kFragmented) {
    SCOPED_TRACE(f.name);
    const std::string payload(64, 'p');
    const std::vector<uint8_t> datagram = UdpPacket(f.app, f.dns, payload);
    {
      DeviceHarness first;
      ASSERT_TRUE(first.Send(f.fragment(datagram, 0, 24, true)).err.ok());
      ASSERT_TRUE(first.Send(f.fragment(datagram, 24, 24, true)).err.ok());
    }
#ifdef KORVEL_LEAK_CHECK
    // Pending IPv6 fragments are linked through unaligned pointers that
    // LeakSanitizer does not follow, so any left behind show up here.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "see the leak report above";
#endif

    // On the next device, the rest of the datagram alone completes nothing:
    // the first datagram on the flow is the marker sent after it,
    // and the datagram arrives only once it is sent whole again.
    DeviceHarness second;
    ASSERT_TRUE(second.Send(f.fragment(datagram, 48, 1000, false)).err.ok());
    ASSERT_TRUE(second.Send(UdpPacket(f.app, f.dns, "marker")).err.ok());
    for (size_t offset : {size_t{0}, size_t{24}}) {
      ASSERT_TRUE(second.Send(f.fragment(datagram, offset, 24, true)).err.ok());
    }
    ASSERT_TRUE(second.Listener().WaitSockets(1, kWait));
    auto session = second.Listener().Sockets()[0];
    ASSERT_TRUE(session->WaitSent(2, kWait));
    auto sent = session->Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload, "marker");
    EXPECT_EQ(sent[1].payload, payload);
  }
}

}  // namespace
}  // namespace korvel::network::testing
