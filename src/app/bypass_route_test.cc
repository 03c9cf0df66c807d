/*
 * Tests the two steps that find which addresses stay outside the tunnel: ServerHost picks a host
 * out of the config text, and ResolveServerRoute turns a host into addresses. The first runs over
 * a table of configs and expected hosts. The second gets a fake lookup that counts its calls, so
 * the tests can tell when no lookup took place, and then runs once with the default lookup.
 */
#include "app/bypass_route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/logger.h"

namespace korvel::app {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Encoded without padding, so it can stand before the "@" of a key as it is.
const std::string kUserInfo = Base64RawURLEncode("aes-256-gcm:pw-Secret");

std::string ss(const std::string& server) { return "ss://" + kUserInfo + "@" + server; }

// Here the server is encoded together with the cipher and password, so the host can be found only
// after decoding; the tag stays outside the encoded part.
std::string legacy(const std::string& server) {
  return "ss://" + Base64RawURLEncode("aes-256-gcm:pw-Secret@" + server) + "#Tag";
}

// For literals that parse: the result is dereferenced without a check.
IpAddress ip(std::string_view text) { return *IpAddress::Parse(text); }

TEST(ServerHostTest, IsTheHostTheChainConnectsToDirectly) {
  struct Case {
    std::string config;
    std::string host;
  };
  // Expected hosts have no brackets even where the config has them percent-encoded:
  // "%5Bfd00::9%5D" gives "fd00::9". An empty host means that none was found.
  const Case cases[] = {
      {ss("198.18.1.2:8388"), "198.18.1.2"},
      {ss("[fd00::2]:8388/?outline=1"), "fd00::2"},
      {ss("vpn.example.test:443"), "vpn.example.test"},
      {legacy("198.18.1.2:8388"), "198.18.1.2"},
      {legacy("vpn.example.test:8388"), "vpn.example.test"},
      // The first element written is the innermost: the proxy in front is dialed.
      {"socks5://198.18.1.3:1080|" + ss("198.18.1.4:8388"), "198.18.1.3"},
      {"socks5://u:p@[fd00::3]:1080|" + ss("198.18.1.4:8388"), "fd00::3"},
      {ss("198.18.1.2:8388") + "|socks5://u:p@198.18.1.3:1080", "198.18.1.2"},
      {"socks5://proxy.example.test:1080|socks5://198.18.1.5:1080", "proxy.example.test"},
      // Elements that name no server are passed over, beneath and above.
      {"split:3|tlsfrag:5|" + ss("198.18.1.2:8388") + "|split:2", "198.18.1.2"},
      {"ws:tcp_path=/t&udp_path=/u|" + ss("198.18.1.2:8388"), "198.18.1.2"},
      {"tls:sni=front.example.test|" + ss("198.18.1.2:8388"), "198.18.1.2"},
      // An override beneath the server decides where its connections go;
      // the innermost one that sets a host has the last word.
      {"override:host=198.18.9.9|" + ss("198.18.1.2:8388"), "198.18.9.9"},
      {"OVERRIDE:HOST=198.18.9.9&port=1|" + ss("198.18.1.2:8388"), "198.18.9.9"},
      {"override:host=%5Bfd00::9%5D|" + ss("198.18.1.2:8388"), "fd00::9"},
      {"override:port=443|" + ss("198.18.1.2:8388"), "198.18.1.2"},
      {"override:host=198.18.9.8|override:host=198.18.9.9|" + ss("198.18.1.2:8388"), "198.18.9.8"},
      {"override:host=198.18.9.9|ws:tcp_path=/t|socks5://198.18.1.3:1080", "198.18.9.9"},
      // An override above the server rewrites destinations inside the tunnel.
      {ss("198.18.1.2:8388") + "|override:host=198.18.9.9", "198.18.1.2"},
      // No server can be read.
      {"ss://not-a-key@198.18.1.2:8388", ""},
      {"split:3|tls", ""},
      {"", ""},
      {"ss://host:bad-port", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(ServerHost(c.config), c.host);
  }
}

TEST(ResolveServerRouteTest, LiteralsNeedNoLookupAndNamesGiveEveryAddressOnce) {
  int lookups = 0;
  std::vector<IpAddress> answer = {ip("198.18.3.1"), ip("2001:db8::1"), ip("198.18.3.1"),
                                   ip("::ffff:198.18.3.2")};
  LookupFunc lookup = [&](const Context&, std::string_view host) -> Result<std::vector<IpAddress>> {
    ++lookups;
    if (host == "gone.example.test") return Error::New("lookup gone.example.test: no such host");
    return answer;
  };
  LogCapture log;

  auto none = ResolveServerRoute("", lookup);
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(none->addresses, IsEmpty());
  for (std::string literal : {"198.18.1.2", "fd00::2", "::ffff:198.18.1.2"}) {
    auto route = ResolveServerRoute(literal, lookup);
    ASSERT_TRUE(route.ok());
    EXPECT_EQ(route->host, literal);
    ASSERT_EQ(route->addresses.size(), 1u);
    EXPECT_EQ(route->addresses[0], ip(literal).Unmap());
  }
  // Checked before the first name is resolved, because that raises the count and writes a log
  // line.
  EXPECT_EQ(lookups, 0);
  EXPECT_THAT(log.Messages(), IsEmpty());

  auto named = ResolveServerRoute("vpn.example.test", lookup);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->host, "vpn.example.test");
  EXPECT_THAT(named->addresses, ElementsAre(ip("198.18.3.1"), ip("2001:db8::1"), ip("198.18.3.2")));
  EXPECT_THAT(log.Messages(),
              ElementsAre("[Routing] Server vpn.example.test resolves to 198.18.3.1, 2001:db8::1, "
                          "198.18.3.2"));

  // The lookup's error must come back with its message unchanged, with no prefix added.
  auto gone = ResolveServerRoute("gone.example.test", lookup);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "lookup gone.example.test: no such host");
}

TEST(ResolveServerRouteTest, UsesTheSystemResolver) {
  auto route = ResolveServerRoute("localhost");
  ASSERT_TRUE(route.ok()) << route.error().Message();
  // Contains rather than an exact list, since localhost may also resolve to ::1.
  EXPECT_THAT(route->addresses, Contains(ip("127.0.0.1")));
}

}  // namespace
}  // namespace korvel::app
