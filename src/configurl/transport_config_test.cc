#include "configurl/transport_config.h"

#include <gtest/gtest.h>

namespace korvel::configurl {
namespace {

TEST(ParseConfigTest, EmptyTextHasNoElements) {
  for (std::string text : {"", "   ", "\t\r\n "}) {
    auto config = ParseConfig(text);
    ASSERT_TRUE(config.ok()) << config.error().Message();
    EXPECT_EQ(*config, nullptr);
  }
}

TEST(ParseConfigTest, EmptyPieceFailsTheWholeText) {
  for (std::string text : {"|", " | ", "|tls", "tls|", "tls||split:1", "tls| \t |split:1"}) {
    SCOPED_TRACE(text);
    auto config = ParseConfig(text);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().Message(), "empty config part");
  }
}

TEST(ParseConfigTest, ChainsElementsFromFirstToLast) {
  auto config = ParseConfig("  split:1 | TLS:sni=x | ws ");
  ASSERT_TRUE(config.ok()) << config.error().Message();
  const TransportConfig* ws = config->get();
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(ws->URL.Scheme, "ws");  // a bare type name reads as "ws:"
  EXPECT_EQ(ws->URL.Opaque, "");
  const TransportConfig* tls = ws->BaseConfig.get();
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(tls->URL.Scheme, "tls");
  EXPECT_EQ(tls->URL.Opaque, "sni=x");
  const TransportConfig* split = tls->BaseConfig.get();
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(split->URL.Scheme, "split");
  EXPECT_EQ(split->URL.Opaque, "1");
  EXPECT_EQ(split->BaseConfig, nullptr);
}

TEST(ParseConfigTest, WrapsURLErrorsWithoutUserInfo) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"tls|ss://user:secret@host:x",
       R"(part is not a valid URL: parse "ss://host:x": invalid port after host)"},
      {"ss://user:secret@host:1#%|tls",
       R"(part is not a valid URL: parse "ss://host:1#%": invalid URL escape in fragment)"},
      {"t_s", R"(part is not a valid URL: parse "t_s:": invalid character in protocol scheme)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = ParseConfig(c.text);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().Message(), c.message);
  }
}

TEST(RedactedChainTest, ShowsEveryElementWithoutUserInfo) {
  auto config = ParseConfig("socks5://user:secret@h:1080|ss://key@host:1#Home|tls:sni=a");
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(RedactedChain(config->get()), "socks5://h:1080|ss://host:1#Home|tls:sni=a");
  EXPECT_EQ(RedactedChain(nullptr), "");
}

}  // namespace
}  // namespace korvel::configurl
