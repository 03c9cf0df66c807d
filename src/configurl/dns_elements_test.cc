// The `override` and `do53` elements: options, messages and what they build,
// with recording dialers instead of a network.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "configurl/default_providers.h"
#include "configurl/do53_element.h"
#include "configurl/doh_element.h"
#include "configurl/override_element.h"
#include "dns/errors.h"
#include "transport/func_dialer.h"

namespace korvel::configurl {
namespace {

// Records every address dialed through it and fails each dial with "no network".
struct DialLog {
  // Guards `addresses`, so dials made from several threads at once can be recorded.
  std::mutex mu;
  std::vector<std::string> addresses;
  void Add(std::string_view a) {
    std::lock_guard lock(mu);
    addresses.emplace_back(a);
  }
  // Returns a copy made under the lock, which callers can compare without holding it.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return addresses;
  }
};

// A container whose base stream and packet dialers record and fail.
std::shared_ptr<ProviderContainer> recordingProviders(DialLog& stream_log, DialLog& packet_log) {
  // The base dialers are set before the element types are registered, so chains built from this
  // container end in the recording dialers. The lambdas hold the logs by reference; both logs must
  // outlive the container and the dialers made from it, which is why tests declare them first.
  auto container = std::make_shared<ProviderContainer>();
  container->StreamDialers =
      ExtensibleProvider<transport::StreamDialer>(std::make_shared<transport::FuncStreamDialer>(
          [&](const Context&, std::string_view a) -> Result<transport::StreamConnPtr> {
            stream_log.Add(a);
            return Error::New("no network");
          }));
  container->PacketDialers =
      ExtensibleProvider<transport::PacketDialer>(std::make_shared<transport::FuncPacketDialer>(
          [&](const Context&, std::string_view a) -> Result<transport::ConnPtr> {
            packet_log.Add(a);
            return Error::New("no network");
          }));
  return RegisterDefaultProviders(container);
}

Result<ElementURL> element(std::string_view text) { return ParseElementURL(text); }

TEST(OverrideElement, MapsAddresses) {
  struct Case {
    // `want` is the mapped address or, where the mapping must fail, the error message; one
    // comparison covers both.
    std::string element, requested, want;
  } cases[] = {
      {"override:host=192.0.2.9&port=8443", "example.com:443", "192.0.2.9:8443"},
      {"override:host=192.0.2.9&port=8443", "not an address", "192.0.2.9:8443"},
      {"override:host=2001:db8::9&port=1", "x:2", "[2001:db8::9]:1"},
      {"override:port=8080", "example.com:443", "example.com:8080"},
      {"override:port=8080", "[2001:db8::1]:443", "[2001:db8::1]:8080"},
      {"override:host=proxy.example", "example.com:443", "proxy.example:443"},
      {"override:HOST=proxy.example&Port=", "example.com:443", "proxy.example:443"},
      {"override:", "[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"override:", "example.com:https", "example.com:https"},
      {"override:", "example.com",
       "address is not valid host:port: address example.com: "
       "missing port in address"},
      {"override:port=1", "a:b:c",
       "address is not valid host:port: address a:b:c: "
       "too many colons in address"},
  };
  // With both host and port set, the requested address isn't parsed at all, so even "not an
  // address" maps. With one or none set, the missing part comes from the request, which must then
  // be a valid host:port. Option names ignore case, an empty value counts as unset, a service name
  // such as "https" passes through, and IPv6 hosts get their brackets back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element + " " + c.requested);
    Result<ElementURL> url = element(c.element);
    ASSERT_TRUE(url);
    Result<AddressMapping> mapping = newOverrideFromURL(*url);
    ASSERT_TRUE(mapping) << mapping.error().Message();
    Result<std::string> mapped = (*mapping)(c.requested);
    EXPECT_EQ(mapped ? *mapped : mapped.error().Message(), c.want);
  }
}

TEST(DnsElements, RefuseBadOptions) {
  struct Case {
    // An empty `want` checks only that the element is refused, not the wording.
    std::string text, want;
  } cases[] = {
      {"override:host=a&host=b", "host option must has one value, found 2"},
      {"override:port=1&PORT=2&port=3", "port option must has one value, found 3"},
      {"override:hots=a", "unsupported option hots"},
      {"do53:", "must set an address"},
      {"do53:address=", "must set an address"},
      {"do53:address=a&Address=b", "address option must has one value, found 2"},
      {"do53:address=a&name=b", "unsupported option name"},
      {"do53:address=a;b", ""},  // the option parser's own message
      {"doh:", "must set a name"},
      {"doh:address=192.0.2.1", "must set a name"},
      {"doh:name=a&NAME=b", "name option must has one value, found 2"},
      {"doh:name=a&address=b&address=c", "address option must has one value, found 2"},
      {"doh:name=a&host=b", "unsupported option host"},
  };
  auto providers = NewDefaultProviders();
  // Repeated options are counted across spellings, so port, PORT and port make three. The refusal
  // must come while the dialer is built, before any address is dialed, so the real default
  // providers can be used without a network.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto dialer = providers->NewStreamDialer(Context::Background(), c.text);
    ASSERT_FALSE(dialer);
    if (!c.want.empty()) {
      EXPECT_EQ(dialer.error().Message(), c.want);
    }
  }
}

TEST(OverrideElement, RewritesStreamAndPacketDials) {
  DialLog streams, packets;
  auto providers = recordingProviders(streams, packets);
  auto dialer = providers->NewStreamDialer(Context::Background(), "override:port=8443");
  ASSERT_TRUE(dialer) << dialer.error().Message();
  // Port 1 is replaced by 8443 and the host is kept, so the base sees "a.test:8443".
  Result<transport::StreamConnPtr> conn = (*dialer)->DialStream(Context::Background(), "a.test:1");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "no network");  // the base's error, unchanged
  // This address can't be split, so it must fail in the mapping and never reach the base; the log
  // below therefore holds just the first dial.
  conn = (*dialer)->DialStream(Context::Background(), "no port");
  EXPECT_EQ(conn.error().Message().rfind("address is not valid host:port: ", 0), 0u);
  EXPECT_EQ(streams.Get(), std::vector<std::string>{"a.test:8443"});

  // The parsed config is a temporary that lives to the end of this statement, which covers the
  // NewInstance call.
  auto packet_dialer = providers->PacketDialers.NewInstance(
      Context::Background(), ParseConfig("override:host=192.0.2.7")->get());
  ASSERT_TRUE(packet_dialer) << packet_dialer.error().Message();
  EXPECT_FALSE((*packet_dialer)->DialPacket(Context::Background(), "a.test:53"));
  // Only the host was overridden, so port 53 of the request survives.
  EXPECT_EQ(packets.Get(), std::vector<std::string>{"192.0.2.7:53"});
}

TEST(Do53Element, AddsPort53AndAsksOverUdpOnly) {
  struct Case {
    // `want` is the server address with its port. Port 53 is added when the text doesn't split
    // into host and port; a bare IPv6 address is such a case and gains brackets on the way.
    std::string address, want;
  } cases[] = {
      {"192.0.2.53", "192.0.2.53:53"},
      {"2001:db8::53", "[2001:db8::53]:53"},
      {"[2001:db8::53]:5353", "[2001:db8::53]:5353"},
      {"dns.test:5353", "dns.test:5353"},
      {"dns.test", "dns.test:53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Fresh logs for each case, so the exact lists below hold only this case's dials.
    DialLog streams, packets;
    auto providers = recordingProviders(streams, packets);
    auto dialer = providers->NewStreamDialer(Context::Background(), "do53:address=" + c.address);
    ASSERT_TRUE(dialer) << dialer.error().Message();
    Result<transport::StreamConnPtr> conn =
        (*dialer)->DialStream(Context::Background(), "name.test:443");
    ASSERT_FALSE(conn);
    // Both lookups failed at the UDP dial; neither went on over TCP.
    EXPECT_EQ(conn.error().Message(),
              "dial DNS resolver failed: no network\ndial DNS resolver failed: no network");
    // One entry for each of the two lookups of the host name, both to the DNS server and not to
    // name.test.
    EXPECT_EQ(packets.Get(), (std::vector<std::string>{c.want, c.want}));
    // A failed UDP query must not fall back to TCP, and without an address the target itself isn't
    // dialed either.
    EXPECT_TRUE(streams.Get().empty());
  }
}

TEST(Do53Element, DialsIpLiteralsWithoutLookup) {
  DialLog streams, packets;
  auto providers = recordingProviders(streams, packets);
  auto dialer = providers->NewStreamDialer(Context::Background(), "do53:address=192.0.2.53");
  ASSERT_TRUE(dialer);
  EXPECT_FALSE((*dialer)->DialStream(Context::Background(), "[2001:db8::1]:443"));
  // The literal goes to the base dialer as it was given, and the empty packet log shows that no
  // query was tried.
  EXPECT_EQ(streams.Get(), std::vector<std::string>{"[2001:db8::1]:443"});
  EXPECT_TRUE(packets.Get().empty());
}

TEST(DohElement, DerivesConnectAddressAndURL) {
  struct Case {
    std::string options, connect, url;
  } cases[] = {
      {"name=dns.test", "dns.test:443", "https://dns.test:443/dns-query"},
      {"name=dns.test&address=192.0.2.1:8443", "192.0.2.1:8443", "https://dns.test:8443/dns-query"},
      {"name=dns.test&address=192.0.2.1", "192.0.2.1:443", "https://dns.test:443/dns-query"},
      {"name=2001:db8::1", "[2001:db8::1]:443", "https://[2001:db8::1]:443/dns-query"},
      {"Name=dns.test&ADDRESS=", "dns.test:443", "https://dns.test:443/dns-query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Result<ElementURL> url = element("doh:" + c.options);
    ASSERT_TRUE(url);
    // Reads the options without building a resolver, so the derived strings can be compared
    // directly.
    Result<DOHTarget> target = readDOHOptions(*url);
    ASSERT_TRUE(target) << target.error().Message();
    EXPECT_EQ(target->ConnectAddress, c.connect);
    EXPECT_EQ(target->URL, c.url);
  }
  // Every connection goes to the connect address, whatever the URL's host.
  DialLog streams, packets;
  auto providers = recordingProviders(streams, packets);
  auto dialer =
      providers->NewStreamDialer(Context::Background(), "doh:name=dns.test&address=192.0.2.1:8443");
  ASSERT_TRUE(dialer) << dialer.error().Message();
  Result<transport::StreamConnPtr> conn =
      (*dialer)->DialStream(Context::Background(), "name.test:443");
  ASSERT_FALSE(conn);
  // Searches for the inner message instead of comparing the whole, so text added around it by
  // other layers doesn't matter.
  EXPECT_NE(conn.error().Message().find("dial DNS resolver failed: no network"), std::string::npos)
      << conn.error().Message();
  for (const std::string& a : streams.Get()) EXPECT_EQ(a, "192.0.2.1:8443");
  // The loop above passes on an empty log, so this check is what proves that a dial took place.
  EXPECT_FALSE(streams.Get().empty());
  EXPECT_TRUE(packets.Get().empty());
}

TEST(DnsElements, StreamOnlyElementsGiveNoPacketListener) {
  auto providers = NewDefaultProviders();
  const std::string ss = "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@192.0.2.1:8388";
  for (std::string type : {"do53:address=192.0.2.53", "doh:name=dns.test"}) {
    std::string text = type + "|" + ss;
    SCOPED_TRACE(text);
    // The same chain must work for streams, which shows that the refusal below concerns only the
    // packet side.
    EXPECT_TRUE(providers->NewStreamDialer(Context::Background(), text));
    auto listener = providers->NewPacketListener(Context::Background(), text);
    ASSERT_FALSE(listener);
    // The part of `type` before the colon is the element name, e.g. "do53". The message must name
    // that element, not the ss element that stands on top of it.
    EXPECT_EQ(listener.error().Message(),
              "config type '" + type.substr(0, type.find(':')) + "' is not registered");
  }
  // override has a packet form, so it may stand beneath ss on both sides.
  std::string text = "override:host=127.0.0.1|" + ss;
  EXPECT_TRUE(providers->NewStreamDialer(Context::Background(), text));
  EXPECT_TRUE(providers->NewPacketListener(Context::Background(), text));
}

}  // namespace
}  // namespace korvel::configurl
