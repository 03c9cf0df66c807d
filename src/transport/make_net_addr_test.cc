/*
 * Checks address building against a table of inputs, each with its expected text or error.
 */
#include "transport/make_net_addr.h"

#include <gtest/gtest.h>

namespace korvel::transport {
namespace {

struct AddrCase {
  const char* network;
  const char* address;
  const char* want_text;  // String(), or the error text when !ok
  bool ok;
  bool ip;
};

TEST(MakeNetAddrTest, BuildsIpAndDomainAddressesAndReportsBadInput) {
  // The zone in "fe80::1%eth0" keeps it from parsing as an IP, so it becomes a domain address and
  // JoinHostPort puts the brackets back. "udp4" gets through the port lookup and fails only once
  // the host turns out to be an IP.
  const AddrCase cases[] = {
      {"udp", "ns.example:domain", "ns.example:53", true, false},
      {"udp", "[::1]:53", "[::1]:53", true, true},
      {"tcp", "127.0.0.1:http", "127.0.0.1:80", true, true},
      {"tcp", "host.example:0443", "host.example:443", true, false},
      {"udp", "[fe80::1%eth0]:53", "[fe80::1%eth0]:53", true, false},
      {"udp4", "127.0.0.1:53", "unknown network udp4", false, false},
      {"udp", "[2001:db8::1]", "address [2001:db8::1]: missing port in address", false, false},
      {"udp", "ns.example:no-such-service", "lookup udp/no-such-service: unknown port", false,
       false},
      {"udp", "ns.example:99999", "address 99999: invalid port", false, false},
  };
  for (const AddrCase& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    auto addr = MakeNetAddr(c.network, c.address);
    // A mismatch ends the whole test, since the checks below read the error or the value depending
    // on c.ok.
    ASSERT_EQ(addr.ok(), c.ok) << (addr.ok() ? addr->String() : addr.error().Message());
    if (!c.ok) {
      EXPECT_EQ(addr.error().Message(), c.want_text);
      continue;
    }
    EXPECT_EQ(addr->String(), c.want_text);
    EXPECT_EQ(addr->Network(), c.network);
    EXPECT_EQ(addr->IsIp(), c.ip);
  }
}

}  // namespace
}  // namespace korvel::transport
