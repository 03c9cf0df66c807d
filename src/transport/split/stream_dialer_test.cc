/*
 * Checks the split dialer against recording connections that keep the size of each write they
 * receive. It covers refused null arguments, a pattern that starts from its head on each
 * connection, with dials in sequence and in parallel, and dial errors and closes passed through.
 */
#include "transport/split/stream_dialer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "tests/strategies/recording_conn.h"
#include "transport/func_dialer.h"

namespace korvel::split {
namespace {

using korvel::testing::RecordingConn;

// Hands out a new recording connection per dial and keeps them all.
struct RecordingDialer {
  std::mutex mu;
  std::vector<std::shared_ptr<RecordingConn>> conns;
  transport::StreamDialerPtr Dialer() {
    // The lambda keeps this, so the RecordingDialer must outlive the dialers it hands out; mu
    // matters once several threads dial.
    return std::make_shared<transport::FuncStreamDialer>(
        [this](const Context&, std::string_view) -> Result<transport::StreamConnPtr> {
          auto conn = std::make_shared<RecordingConn>();
          std::lock_guard lock(mu);
          conns.push_back(conn);
          return transport::StreamConnPtr(conn);
        });
  }
};

SplitSourceFactory pattern(std::vector<RepeatedSplit> splits) {
  // Each call starts a new iterator over the captured copy, so no position carries over between
  // connections.
  return [splits] { return NewRepeatedSplitIterator(splits); };
}

TEST(SplitDialer, RefusesMissingArgumentsInOrder) {
  RecordingDialer rec;
  // With both arguments null the dialer error wins, which fixes the order of the checks.
  EXPECT_EQ(NewStreamDialer(nullptr, nullptr).error().Message(), "argument dialer must not be nil");
  EXPECT_EQ(NewStreamDialer(rec.Dialer(), nullptr).error().Message(),
            "argument nextSplit must not be nil");
}

TEST(SplitDialer, EveryConnectionIsCutByTheWholePatternFromItsHead) {
  RecordingDialer rec;
  auto dialer = NewStreamDialer(rec.Dialer(), pattern({{1, 3}, {2, 2}}));
  ASSERT_TRUE(dialer);
  const std::string text = "abcdefghijkl";
  // One after the other, then eight at once.
  for (int i = 0; i < 2; ++i) {
    auto conn = (*dialer)->DialStream(Context::Background(), "example.com:443");
    ASSERT_TRUE(conn);
    EXPECT_EQ((*conn)->Write(AsBytes(text)).n, text.size());
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto conn = (*dialer)->DialStream(Context::Background(), "example.com:443");
      ASSERT_TRUE(conn);
      for (char c : text) (*conn)->Write(AsBytes(std::string_view(&c, 1)));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(rec.conns.size(), 10u);
  for (size_t i = 0; i < 2; ++i) {
    // {1, 3} gives one cut of 3 and {2, 2} two cuts of 2; the remaining 12 - 7 = 5 bytes go in one
    // piece.
    EXPECT_EQ(rec.conns[i]->Sizes(), (std::vector<size_t>{3, 2, 2, 5}));
  }
  for (size_t i = 2; i < rec.conns.size(); ++i) {
    EXPECT_EQ(rec.conns[i]->All(), text);
    // A write of one byte cannot be cut further, and separate writes are not joined, so twelve
    // writes of size 1 must arrive.
    EXPECT_EQ(rec.conns[i]->Sizes(), std::vector<size_t>(text.size(), 1));
  }
}

TEST(SplitDialer, PassesDialErrorsAndCloseThrough) {
  const Error refused = Error::New("dial tcp 127.0.0.1:1: connect: connection refused");
  auto failing = std::make_shared<transport::FuncStreamDialer>(
      [&](const Context&, std::string_view) -> Result<transport::StreamConnPtr> {
        return refused;
      });
  auto dialer = NewStreamDialer(failing, pattern({{1, 1}}));
  EXPECT_EQ((*dialer)->DialStream(Context::Background(), "x:1").error(), refused);

  RecordingDialer rec;
  dialer = NewStreamDialer(rec.Dialer(), pattern({{1, 1}}));
  auto conn = (*dialer)->DialStream(Context::Background(), "x:1");
  ASSERT_TRUE(conn);
  (*conn)->CloseWrite();
  (*conn)->Close();
  // No Write was made, so closing must not have produced one of its own.
  EXPECT_EQ(rec.conns[0]->writes_at_close_write, 0);
  EXPECT_EQ(rec.conns[0]->writes_at_close, 0);
}

}  // namespace
}  // namespace korvel::split
