/*
 * Checks how config texts become chains and how chains print, then how very long chains behave on
 * a small stack. The ParseConfig and RedactedChain tests compare exact fields and messages. The
 * LongChain tests generate texts with chainOf and do their parsing, building and dialing through
 * onTask, so that recursion meets the stack of a task and not that of the main thread.
 */
#include "configurl/transport_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/base64.h"
#include "base/task.h"
#include "configurl/default_providers.h"
#include "transport/make_net_addr.h"

namespace korvel::configurl {
namespace {

TEST(ParseConfigTest, EmptyTextHasNoElements) {
  // An empty text is a success with a null chain, so ok() is tested apart from the pointer.
  for (std::string text : {"", "   ", "\t\r\n "}) {
    auto config = ParseConfig(text);
    ASSERT_TRUE(config.ok()) << config.error().Message();
    EXPECT_EQ(*config, nullptr);
  }
}

TEST(ParseConfigTest, EmptyPieceFailsTheWholeText) {
  // White space between bars counts as empty too, since pieces are trimmed before the check. One
  // such piece fails the text even when the others are valid.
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
  // The walk starts at the last element written and follows BaseConfig back to the first. `TLS` is
  // expected as "tls", so the scheme has to be lower-cased on the way.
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
  // The bad part stands last in the first case and first in the second, and both messages have to
  // hide the user info. "t_s" has no colon, so it is parsed as "t_s:" and fails on the underscore.
  const Case cases[] = {
      {"tls|ss://user:secret@host:x",
       R"(part is not a valid URL: parse "ss://REDACTED": invalid port after host)"},
      {"ss://user:secret@host:1/%|tls",
       R"(part is not a valid URL: parse "ss://REDACTED/REDACTED": invalid URL escape in path)"},
      {"t_s", R"(part is not a valid URL: parse "REDACTED": invalid character in protocol scheme)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = ParseConfig(c.text);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().Message(), c.message);
  }
}

TEST(RedactedChainTest, MasksEveryElement) {
  auto config = ParseConfig("socks5://user:secret@h:1080|ss://key@host:1#Home|tls:sni=a");
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(RedactedChain(config->get()), "socks5://REDACTED|ss://REDACTED#REDACTED|tls:REDACTED");
  EXPECT_EQ(RedactedChain(nullptr), "");
}

// Runs fn on a task: tunnel work runs on task stacks (256 KiB), not on the
// test's main thread with its megabytes.
void onTask(const std::function<void()>& fn) {
  // done and fn are captured by reference, which holds because Wait keeps this frame alive until
  // Done. A failed ASSERT in fn returns from fn alone, so Done still runs.
  WaitGroup done;
  done.Add();
  Go([&] {
    fn();
    done.Done();
  });
  done.Wait();
}

std::string chainOf(const std::vector<std::string>& elements, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    if (i > 0) text += '|';
    // With elements {a, b} and length 3 the text is "a|b|a".
    text += elements[i % elements.size()];
  }
  return text;
}

TEST(LongChainTest, ChainsAboveTheLimitAreRefusedWithoutCrashing) {
  const std::string message = "config has 10000 elements, more than the " +
                              std::to_string(kMaxConfigElements) + " supported";
  onTask([&] {
    // One text repeats a single type and the other mixes two. The count is checked before the
    // pieces are parsed, so both give the same message.
    for (const std::string& text :
         {chainOf({"socks5://127.0.0.1:1080"}, 10000), chainOf({"tls", "split:1"}, 10000)}) {
      auto config = ParseConfig(text);
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error().Message(), message);
      auto providers = NewDefaultProviders();
      EXPECT_EQ(providers->NewStreamDialer(Context::Background(), text).error().Message(), message);
      EXPECT_EQ(providers->NewPacketListener(Context::Background(), text).error().Message(),
                message);
    }
    // One element over the limit pins the boundary; the next test covers the limit itself.
    EXPECT_EQ(ParseConfig(chainOf({"tls"}, kMaxConfigElements + 1)).error().Message(),
              "config has " + std::to_string(kMaxConfigElements + 1) + " elements, more than the " +
                  std::to_string(kMaxConfigElements) + " supported");
  });
}

// The longest accepted chain is parsed, built, used and destroyed on a task:
// each of those recurses once per element.
TEST(LongChainTest, LongestAcceptedChainWorksOnATaskStack) {
  // Nothing listens on port 9 of the loopback address: the innermost dial is
  // refused after the request has gone through every element.
  const std::vector<std::string> elements = {
      "socks5://u:p@127.0.0.1:9", "ss://" + Base64RawURLEncode("aes-128-gcm:pw") + "@127.0.0.1:9"};
  // The two kinds alternate over 64 elements, so a socks5 element is innermost and an ss element
  // outermost.
  const std::string text = chainOf(elements, kMaxConfigElements);
  onTask([&] {
    auto config = ParseConfig(text);
    ASSERT_TRUE(config.ok()) << config.error().Message();
    size_t length = 0;
    for (const TransportConfig* e = config->get(); e != nullptr; e = e->BaseConfig.get()) ++length;
    EXPECT_EQ(length, kMaxConfigElements);

    auto providers = NewDefaultProviders();
    auto dialer = providers->NewStreamDialer(Context::Background(), text);
    ASSERT_TRUE(dialer.ok()) << dialer.error().Message();
    auto conn = (*dialer)->DialStream(Context::Background(), "127.0.0.1:9");
    ASSERT_FALSE(conn.ok());
    EXPECT_NE(conn.error().Message().find("connection refused"), std::string::npos)
        << conn.error().Message();

    auto listener = providers->NewPacketListener(Context::Background(), text);
    ASSERT_TRUE(listener.ok()) << listener.error().Message();
    auto socket = (*listener)->ListenPacket(Context::Background());
    // Building the listener works without a server; opening its socket is what fails.
    EXPECT_FALSE(socket.ok());
  });
}

}  // namespace
}  // namespace korvel::configurl
