/*
 * Replaces the base dialer with functions that hand out recording connections or errors, so the
 * tests can compare the exact writes that reach the base. They cover the zero-length shortcut, the
 * split on separate connections, and the errors for null arguments and failed dials.
 */
#include "transport/tlsfrag/stream_dialer.h"

#include <gtest/gtest.h>

#include "tests/strategies/recording_conn.h"
#include "transport/func_dialer.h"

namespace korvel::tlsfrag {
namespace {

using korvel::testing::RecordingConn;

TEST(FixedLenStreamDialer, ZeroReturnsTheBaseItselfAndANullBaseIsRefused) {
  auto base = std::make_shared<transport::FuncStreamDialer>(
      [](const Context&, std::string_view) -> Result<transport::StreamConnPtr> {
        return transport::StreamConnPtr(std::make_shared<RecordingConn>());
      });
  auto same = NewFixedLenStreamDialer(base, 0);
  ASSERT_TRUE(same);
  // Compares pointers: the base must come back itself, not behind a wrapper.
  EXPECT_EQ(same->get(), base.get());
  EXPECT_EQ(NewFixedLenStreamDialer(nullptr, 5).error().Message(), "base dialer must not be nil");
  EXPECT_EQ(NewFixedLenStreamDialer(nullptr, 0).error().Message(), "base dialer must not be nil");
}

TEST(FixedLenStreamDialer, WrapsEachConnectionAndPassesDialErrorsThrough) {
  std::vector<std::shared_ptr<RecordingConn>> conns;
  auto base = std::make_shared<transport::FuncStreamDialer>(
      [&](const Context&, std::string_view) -> Result<transport::StreamConnPtr> {
        conns.push_back(std::make_shared<RecordingConn>());
        return transport::StreamConnPtr(conns.back());
      });
  auto dialer = NewFixedLenStreamDialer(base, -1);
  ASSERT_TRUE(dialer);
  // The explicit length 5 keeps the zero byte in the header, where a plain C string would end.
  const std::string hello = std::string("\x16\x03\x01\x00\x03", 5) + "abc";
  // Two dials show that split state belongs to the connection: the second one's first record is
  // split as well.
  for (int i = 0; i < 2; ++i) {
    auto conn = (*dialer)->DialStream(Context::Background(), "example.com:443");
    ASSERT_TRUE(conn);
    // The result counts the caller's 8 bytes, although 13 reach the base once the second header is
    // added.
    EXPECT_EQ((*conn)->Write(AsBytes(hello)).n, hello.size());
  }
  // Payload "abc" with split length -1 gives 2 + 1 bytes. Each entry is one write, so a header and
  // its payload must arrive together.
  const std::vector<std::string> want = {std::string("\x16\x03\x01\x00\x02", 5) + "ab",
                                         std::string("\x16\x03\x01\x00\x01", 5) + "c"};
  EXPECT_EQ(conns[0]->writes, want);
  EXPECT_EQ(conns[1]->writes, want);

  const Error refused = Error::New("dial tcp 127.0.0.1:1: connect: connection refused");
  auto failing = std::make_shared<transport::FuncStreamDialer>(
      [&](const Context&, std::string_view) -> Result<transport::StreamConnPtr> {
        return refused;
      });
  // Compares whole errors, so the dial error must come through without added context.
  EXPECT_EQ(
      (*NewFixedLenStreamDialer(failing, 5))->DialStream(Context::Background(), "x:1").error(),
      refused);
}

TEST(FixedLenStreamDialer, WrappingANullConnectionFails) {
  EXPECT_EQ(WrapConnFixedLen(nullptr, 5).error().Message(), "base writer must not be nil");
}

}  // namespace
}  // namespace korvel::tlsfrag
