/*
 * Tests the writer without sockets: one fake holds the hop limit in memory, the other stands in
 * for the connection and notes the limit in force at each write. Both work on the same options
 * object, so the recorded values show which write went out with 1. The tests cover the choice of
 * the write, the messages of the three hop-limit failures, and what counts as a write when
 * something fails.
 */
#include "transport/disorder/disorder_writer.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace korvel::disorder {
namespace {

// A socket's hop limit in memory, with scripted failures like the socket layer's.
class FakeTCPOptions final : public TCPOptions {
 public:
  Result<int> HopLimit() override {
    if (get_error) return get_error;
    return hops;
  }
  Error SetHopLimit(int h) override {
    // Recorded before the failure check, so refused attempts appear in `sets` too.
    sets.push_back(h);
    // Without fail_only_set_to every set fails; with it only that value does, so setting 1 can
    // succeed and restoring 64 can fail.
    if (set_error && (!fail_only_set_to || *fail_only_set_to == h)) return set_error;
    hops = h;
    return Error();
  }
  int hops = 64;
  std::vector<int> sets;
  Error get_error, set_error;
  std::optional<int> fail_only_set_to;
};

// Records the hop limit each write went out with.
class HopRecordingWriter final : public Writer {
 public:
  explicit HopRecordingWriter(FakeTCPOptions& options) : options_(options) {}
  IoResult Write(ConstBytes p) override {
    hops.push_back(options_.hops);
    // A failing write reports half its bytes, so 10 bytes give n = 5 and a test can see that the
    // partial count is passed through.
    if (fail) return {p.size() / 2, fail};
    return {p.size(), Error()};
  }
  std::vector<int> hops;
  Error fail;

 private:
  // Held by reference, so the options object must outlive this writer.
  FakeTCPOptions& options_;
};

TEST(DisorderWriter, SendsOnlyTheChosenWriteWithHopLimitOneAndRestoresIt) {
  struct Case {
    std::string name;
    int64_t n;
    std::vector<size_t> writes;  // sizes; 0 is an empty write, which counts too
    std::vector<int> want;       // the hop limit each write had
  };
  // With n = 1 the counter reads 1, 0, -1 at the three writes, so only the second goes out with 1.
  // With n = 2 the empty write takes the counter from 1 to 0, which makes the write after it the
  // chosen one.
  const Case cases[] = {
      {"first write", 0, {10, 10}, {1, 64}},
      {"second of three", 1, {10, 10, 10}, {64, 1, 64}},
      {"third, after an empty write", 2, {10, 0, 10, 10}, {64, 64, 1, 64}},
      {"more writes wanted than made", 3, {10, 10, 10}, {64, 64, 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = std::make_shared<FakeTCPOptions>();
    auto inner = std::make_shared<HopRecordingWriter>(*options);
    auto w = NewWriter(inner, options, c.n);
    for (size_t size : c.writes) {
      std::vector<uint8_t> p(size, 'x');
      IoResult r = w->Write(p);
      EXPECT_EQ(r.n, size);
      EXPECT_TRUE(r.err.ok());
    }
    EXPECT_EQ(inner->hops, c.want);
    EXPECT_EQ(options->hops, 64);  // read back as before
    // n counts from 0, so a write is chosen only when n is below the number of writes: 3 with
    // three writes chooses none, and SetHopLimit is then never called.
    const bool chosen = c.n < static_cast<int64_t>(c.writes.size());
    EXPECT_EQ(options->sets, chosen ? std::vector<int>({1, 64}) : std::vector<int>());
  }
}

TEST(DisorderWriter, ReportsEveryHopLimitFailureWithItsMessage) {
  const Error cause = Error::New("getsockopt tcp 127.0.0.1:1->127.0.0.1:2: bad file descriptor");
  struct Case {
    std::string name;
    bool fail_get;
    std::optional<int> fail_set;  // which value setting fails for
    size_t want_n;
    std::string want;
    size_t want_inner_writes;
  };
  // The limit starts at 64. Failing on 1 therefore stops the call before the inner write, while
  // failing on 64 hits the restore, after all 10 bytes have gone out.
  const Case cases[] = {
      {"cannot read", true, std::nullopt, 0, "failed to get the hop limit: " + cause.Message(), 0},
      {"cannot set to 1", false, 1, 0, "failed to set the hop limit to 1: " + cause.Message(), 0},
      {"cannot restore", false, 64, 10, "failed to set the hop limit 64: " + cause.Message(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = std::make_shared<FakeTCPOptions>();
    if (c.fail_get) options->get_error = cause;
    if (c.fail_set) {
      options->set_error = cause;
      options->fail_only_set_to = c.fail_set;
    }
    auto inner = std::make_shared<HopRecordingWriter>(*options);
    auto w = NewWriter(inner, options, 0);
    std::vector<uint8_t> p(10, 'x');
    IoResult r = w->Write(p);
    EXPECT_EQ(r.n, c.want_n);
    EXPECT_EQ(r.err.Message(), c.want);
    // Wrapping puts text in front of the message but must keep the cause recognisable to Is.
    EXPECT_TRUE(r.err.Is(cause));
    EXPECT_EQ(inner->hops.size(), c.want_inner_writes);
  }
}

TEST(DisorderWriter, AChosenWriteThatFailedBeforeWritingIsChosenAgain) {
  auto options = std::make_shared<FakeTCPOptions>();
  options->get_error = Error::New("no hop limit");
  auto inner = std::make_shared<HopRecordingWriter>(*options);
  auto w = NewWriter(inner, options, 0);
  std::vector<uint8_t> p(4, 'x');
  EXPECT_EQ(w->Write(p).n, 0u);
  // The call above failed before the inner write and left the counter at 0. With the error gone,
  // the second call is the chosen one and the third goes out with 64.
  options->get_error = Error();
  EXPECT_EQ(w->Write(p).n, 4u);
  EXPECT_EQ(w->Write(p).n, 4u);
  EXPECT_EQ(inner->hops, (std::vector<int>{1, 64}));
}

TEST(DisorderWriter, AFailedWriteStillCountsAndKeepsItsOwnError) {
  auto options = std::make_shared<FakeTCPOptions>();
  auto inner = std::make_shared<HopRecordingWriter>(*options);
  inner->fail = Error::New("write: broken pipe");
  // The restore fails too: the write's own error wins.
  options->set_error = Error::New("setsockopt: bad file descriptor");
  options->fail_only_set_to = 64;
  auto w = NewWriter(inner, options, 1);
  std::vector<uint8_t> p(10, 'x');
  // Write 0 is not the chosen one and fails halfway, yet it takes the counter from 1 to 0.
  IoResult r = w->Write(p);
  EXPECT_EQ(r.n, 5u);
  EXPECT_EQ(r.err, inner->fail);
  r = w->Write(p);  // the chosen one
  EXPECT_EQ(r.n, 5u);
  EXPECT_EQ(r.err, inner->fail);
  EXPECT_EQ(inner->hops, (std::vector<int>{64, 1}));
}

}  // namespace
}  // namespace korvel::disorder
