#include "configurl/masking.h"

#include <gtest/gtest.h>

#include "configurl/default_providers.h"
#include "configurl/element_types.h"

namespace korvel::configurl {
namespace {

TEST(MaskElementTest, KeepsOnlyTypeNamesAndPlainHosts) {
  const std::pair<std::string, std::string> cases[] = {
      {"ss://KEY@198.18.1.2:8388/?outline=1#US%20East",
       "ss://REDACTED@198.18.1.2:8388/?REDACTED#REDACTED"},
      {"SS://KEY@[fd00::1]:8388", "ss://REDACTED@[fd00::1]:8388"},
      {"socks5://proxy.example.com:1080", "socks5://proxy.example.com:1080"},
      {"socks5://user:pw@proxy.example.com", "socks5://REDACTED@proxy.example.com"},
      // A legacy key: the whole base64 text stands where the host would.
      {"ss://YWVzLTEyOC1nY206cHdAMS4yLjMuNDo1#tag", "ss://REDACTED#REDACTED"},
      {"ss://YWVz:8388", "ss://REDACTED"},
      {"ss://YWVz%3D", "ss://REDACTED"},
      {"ss://Y2hh/UFdN", "ss://REDACTED/REDACTED"},
      // A single word could be base64, so only dotted names and addresses show.
      {"socks5://localhost:1080", "socks5://REDACTED"},
      {"socks5://user:12#x@host.example:1", "socks5://REDACTED#REDACTED"},
      // Written without "//": the opaque part is not a host.
      {"ss:aes-128-gcm:pw@1.2.3.4:8388", "ss:REDACTED"},
      {"socks5:user:pw@host:1080", "socks5:REDACTED"},
      {"ss:1.2.3.4:8388", "ss:1.2.3.4:8388"},
      {"tls:sni=a.example&certname=b", "tls:REDACTED"},
      {"split:3", "split:REDACTED"},
      {"doh:url=https://u:pw@dns.example/q", "doh:REDACTED"},
      {"TLSFRAG", "tlsfrag"},
      {"split:", "split:"},
      // A type name long enough to be a key without its "ss://" is masked.
      {"YWVzLTEyOC1nY206cHc", "REDACTED"},
      {"YWVzLTEyOC1nY206cHc:8388", "REDACTED"},
      {"user:pw@1.2.3.4:1080", "REDACTED"},
      {"pw-Secret@host:1:2%zz", "REDACTED"},
      {"Foo://1.2.3.4:1", "foo://1.2.3.4:1"},
      {"", ""},
  };
  for (const auto& [element, masked] : cases) {
    SCOPED_TRACE(element);
    EXPECT_EQ(MaskElement(element), masked);
  }
}

TEST(MaskElementTest, MasksEachElementOfAConfig) {
  EXPECT_EQ(MaskConfig(" split:2 | socks5://u:p@10.0.0.1:1080|ss://KEY "),
            "split:REDACTED|socks5://REDACTED@10.0.0.1:1080|ss://REDACTED");
  EXPECT_EQ(MaskConfig("tls||ss://k@1.2.3.4:1"), "tls||ss://REDACTED@1.2.3.4:1");
  EXPECT_EQ(MaskConfig("|tls"), "|tls");
  EXPECT_EQ(MaskConfig(" \t"), "");
}

TEST(IsPlainHostTest, AcceptsAddressesAndDottedNamesOnly) {
  for (std::string host : {"1.2.3.4", "1.2.3.4:8388", "[::1]", "[fd00::1]:443", "a.example",
                           "proxy-1.example.com:1080", "xn--bcher-kva.example"}) {
    EXPECT_TRUE(IsPlainHost(host)) << host;
  }
  for (std::string host : {"", "localhost", "YWVzLTEyOC1nY20", "a.b:", "a.b:123456", "a.b:1:2",
                           "user:pw", "user:12", "-a.example", "a..example", "a_b.example",
                           "a%2Eb.example", "[::1", "[zz]", "[::1]x", "1.2.3.4:x", "pw@1.2.3.4"}) {
    EXPECT_FALSE(IsPlainHost(host)) << host;
  }
}

TEST(MaskValueTest, ShowsOnlyShortValuesWithoutKeySyntax) {
  for (std::string value : std::vector<std::string>{"", "-3", " 5 ", "1*2*3", "rc4-md5", "AEAD_X",
                                                    std::string(32, '7')}) {
    EXPECT_EQ(MaskValue(value), value);
  }
  for (std::string value : std::vector<std::string>{std::string(33, '7'), "5Xss://KEY@1.2.3.4:5",
                                                    "aes@hunter2", "a:b", "a/b", "a%41", "a#b",
                                                    "a|b", "caf\xc3\xa9", std::string("a\0b", 3)}) {
    EXPECT_EQ(MaskValue(value), "REDACTED") << value;
  }
}

// A registered type that the list lacks would be logged as REDACTED.
TEST(ElementTypesTest, ListHoldsEveryRegisteredType) {
  auto providers = NewDefaultProviders();
  for (const std::string& name : providers->StreamDialers.TypeNames()) {
    EXPECT_TRUE(IsElementType(name)) << name;
  }
}

}  // namespace
}  // namespace korvel::configurl
