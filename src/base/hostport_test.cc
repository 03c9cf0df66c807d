/*
 * Checks the splitting and joining of host and port text and the parsing of literal IP addresses
 * against tables of inputs and exact results. The splitting tests compare both parts or the full
 * error text, and the joining test feeds split results back in to show that the two functions undo
 * each other. The address tests look at parsed values, their printed form and the unmapping of
 * IPv6. No state is shared between the tests.
 */
#include "base/hostport.h"

#include <gtest/gtest.h>

#include "base/ip_address.h"

namespace korvel {
namespace {

TEST(SplitHostPortTest, Splits) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
  };
  const Case kCases[] = {
      {"example.com:443", "example.com", "443"},
      {"192.0.2.1:53", "192.0.2.1", "53"},
      {"[::1]:53", "::1", "53"},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53"},
      {"ns.example:domain", "ns.example", "domain"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"[::1]:", "::1", ""},
      {"[]:1", "", "1"},
  };
  for (const Case& c : kCases) {
    auto r = SplitHostPort(c.address);
    // An assertion that ends the test, because the lines below read through r and need a value
    // there.
    ASSERT_TRUE(r.ok()) << c.address << ": " << r.error().Message();
    EXPECT_EQ(r->host, c.host) << c.address;
    EXPECT_EQ(r->port, c.port) << c.address;
  }
}

TEST(SplitHostPortTest, RejectsWithAddressInTheText) {
  struct Case {
    const char* address;
    const char* error;
  };
  // The brackets shield the colons of ::1, so in [::1]:53:54 it is the second colon after the
  // bracket that is one too many.
  const Case kCases[] = {
      {"host", "address host: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"::1", "address ::1: too many colons in address"},
      {"[::1]:53:54", "address [::1]:53:54: too many colons in address"},
      {"[::1]x:53", "address [::1]x:53: missing port in address"},
      {"[::1:53", "address [::1:53: missing ']' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
      {"", "missing port in address"},  // no address to name
  };
  for (const Case& c : kCases) {
    auto r = SplitHostPort(c.address);
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(JoinHostPortTest, BracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("::1", "53"), "[::1]:53");
  EXPECT_EQ(JoinHostPort("192.0.2.1", "443"), "192.0.2.1:443");
  EXPECT_EQ(JoinHostPort("example.com", "80"), "example.com:80");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  for (const char* address : {"[2001:db8::1]:443", "example.com:80", "[fe80::1%eth0]:5"}) {
    auto r = SplitHostPort(address);
    ASSERT_TRUE(r.ok());
    // Splitting drops the brackets, so joining must put them back from the colons in the host
    // alone.
    EXPECT_EQ(JoinHostPort(r->host, r->port), address);
  }
}

TEST(IpAddressTest, ParsesLiteralsOnly) {
  auto v4 = IpAddress::Parse("192.0.2.1");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->IsV4());
  EXPECT_EQ(v4->size(), 4u);
  EXPECT_EQ(v4->String(), "192.0.2.1");

  auto v6 = IpAddress::Parse("2001:DB8:0:0::1");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->IsV6());
  EXPECT_EQ(v6->size(), 16u);
  EXPECT_EQ(v6->String(), "2001:db8::1");

  // The last text has nine groups, but its 44 characters pass the length check in Parse, so
  // inet_pton itself has to refuse it.
  for (const char* text :
       {"", "example.com", "[::1]", "fe80::1%eth0", "1.2.3", "1.2.3.256", "01.2.3.4",
        "192.0.2.1:53", " 192.0.2.1", "1111:2222:3333:4444:5555:6666:7777:8888:9999"}) {
    EXPECT_FALSE(IpAddress::Parse(text)) << text;
  }
  EXPECT_EQ(IpAddress().String(), "<nil>");
  EXPECT_TRUE(IpAddress().empty());
}

TEST(IpAddressTest, UnmapTurnsMappedV6IntoV4) {
  auto mapped = IpAddress::Parse("::ffff:198.18.0.1");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->IsV6());
  EXPECT_EQ(mapped->Unmap(), *IpAddress::Parse("198.18.0.1"));
  auto plain = *IpAddress::Parse("2001:db8::1");
  EXPECT_EQ(plain.Unmap(), plain);
  // Both stand for the number 1, but equality compares the family as well.
  EXPECT_FALSE(*IpAddress::Parse("::1") == *IpAddress::Parse("0.0.0.1"));
}

}  // namespace
}  // namespace korvel
