/*
 * Checks where the cuts fall by recording the calls that reach an inner connection and comparing
 * their sizes with hand-computed lists. Most checks also compare the joined bytes with the input,
 * since correct sizes alone would not reveal lost or reordered data. The length iterator is tested
 * by itself first, then Write, the choice of writer form, and ReadFrom, including failures
 * part-way and a switch from one call to the other.
 */
#include "transport/split/split_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/strategies/recording_conn.h"

namespace korvel::split {
namespace {

using korvel::testing::RecordingConn;
using korvel::testing::RecordingReaderFromConn;
using korvel::testing::TextReader;

// Distinct bytes, so a test can tell every position of the stream apart.
std::string stream(size_t n, size_t from = 0) {
  std::string s;
  // The offset continues the pattern of an earlier call: stream(60, 60) starts with 'K', since 60
  // % 50 is 10, just as byte 60 of one long stream would.
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('A' + (from + i) % 50));
  return s;
}

// Puts cuts after bytes 100, 105 and 110 of the stream; everything beyond that is uncut.
const std::vector<RepeatedSplit> k100Then5x2 = {{1, 100}, {2, 5}};

TEST(RepeatedSplitIterator, YieldsEachPieceThenZeroAndDropsUnusableEntries) {
  struct Case {
    std::string name;
    std::vector<RepeatedSplit> splits;
    std::vector<int64_t> want;
  };
  // In the second case {0, 7} and {-1, 4} drop out for their count, {2, 0} and {2, -5} for their
  // length, which leaves 3 and 9. Repeated zeros at the end of a list check that a finished source
  // stays finished.
  const Case cases[] = {
      {"100,5*2", k100Then5x2, {100, 5, 5, 0, 0}},
      {"unusable entries dropped", {{0, 7}, {1, 3}, {-1, 4}, {2, 0}, {2, -5}, {1, 9}}, {3, 9, 0}},
      {"nothing usable", {{0, 1}, {1, 0}}, {0, 0}},
      {"empty", {}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitLengthSource next = NewRepeatedSplitIterator(c.splits);
    std::vector<int64_t> got;
    for (size_t i = 0; i < c.want.size(); ++i) got.push_back(next());
    EXPECT_EQ(got, c.want);
  }
}

TEST(SplitWriter, CutsTheStreamAcrossWritesWithoutMergingOrHoldingBytes) {
  struct Case {
    std::string name;
    std::vector<RepeatedSplit> splits;
    std::vector<size_t> writes;  // sizes of the caller's writes
    std::vector<size_t> want;    // sizes of the inner writes
  };
  // In the last case three writes of 3 leave 1 byte of the piece of 10, so the fourth is cut into
  // 1 and 2. That leaves 2 bytes of the piece of 4, and the fifth becomes 2 and 1.
  const Case cases[] = {
      {"two writes of 60", k100Then5x2, {60, 60}, {60, 40, 5, 5, 10}},
      {"one write of 200", k100Then5x2, {200}, {100, 5, 5, 90}},
      {"a write ending on the cut", k100Then5x2, {100, 20}, {100, 5, 5, 10}},
      {"single bytes", {{2, 1}}, {4}, {1, 1, 2}},
      {"nothing usable passes writes whole", {{0, 10}, {3, -1}}, {50, 7}, {50, 7}},
      {"an empty write reaches the inner writer and moves nothing",
       {{1, 3}},
       {0, 4, 0, 2},
       {0, 3, 1, 0, 2}},
      {"small writes count against one piece",
       {{1, 10}, {1, 4}},
       {3, 3, 3, 3, 3},
       {3, 3, 3, 1, 2, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<RecordingConn>();
    std::shared_ptr<Writer> w = NewWriter(inner, NewRepeatedSplitIterator(c.splits));
    std::string sent;
    for (size_t size : c.writes) {
      // Starting at sent.size() makes the separate writes form one continuous pattern, so the
      // comparison with All() notices swapped pieces.
      std::string p = stream(size, sent.size());
      IoResult r = w->Write(AsBytes(p));
      EXPECT_TRUE(r.err.ok()) << r.err.Message();
      // The caller must see its own size even when the write was cut into several inner ones.
      EXPECT_EQ(r.n, size);
      sent += p;
    }
    EXPECT_EQ(inner->Sizes(), c.want);
    EXPECT_EQ(inner->All(), sent);  // same bytes, same order
  }
}

TEST(SplitWriter, AFailedInnerWriteReturnsWhatWasAcceptedAndKeepsCountingFromThere) {
  struct Case {
    std::string name;
    size_t fail_call, accepted;
    size_t want_n;
    // Inner writes of the failing 200-byte write and of a second write of what it
    // did not take: the cut counter moved by exactly the accepted bytes.
    std::vector<size_t> want_sizes;
  };
  // Calls are counted from 0. In the first case call 1 takes 2 of its 5 bytes, giving 100 + 2 =
  // 102; the second write then has 98 bytes and goes out as 3, 5 and 90. In the last case the
  // three pieces and 40 bytes of the tail make 150, and 50 remain.
  const Case cases[] = {
      {"second piece fails part-way", 1, 2, 102, {100, 2, 3, 5, 90}},
      {"first piece fails at once", 0, 0, 0, {0, 100, 5, 5, 90}},
      {"the tail fails", 3, 40, 150, {100, 5, 5, 40, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<RecordingConn>();
    inner->FailWrite(c.fail_call, c.accepted);
    std::shared_ptr<Writer> w = NewWriter(inner, NewRepeatedSplitIterator(k100Then5x2));
    std::string first = stream(200);
    IoResult r = w->Write(AsBytes(first));
    EXPECT_EQ(r.n, c.want_n);
    EXPECT_TRUE(r.err.Is(RecordingConn::kWriteFailed));
    // Resumes at the reported count, as a caller would after a partial write. A wrong count would
    // show up as missing or doubled bytes in All().
    IoResult again = w->Write(AsBytes(first).subspan(r.n));
    EXPECT_TRUE(again.err.ok());
    EXPECT_EQ(inner->Sizes(), c.want_sizes);
    EXPECT_EQ(inner->All(), first);  // nothing lost, repeated or reordered
  }
}

// The returned type is what callers probe for bulk copying, so a plain inner writer must not
// appear to offer ReadFrom. The split list is empty because the choice does not depend on it.
TEST(SplitWriter, ChoosesTheReadFromFormOnlyWhenTheInnerWriterHasOne) {
  auto plain = std::make_shared<RecordingConn>();
  EXPECT_EQ(dynamic_cast<ReaderFrom*>(NewWriter(plain, NewRepeatedSplitIterator({})).get()),
            nullptr);
  auto bulk = std::make_shared<RecordingReaderFromConn>();
  EXPECT_NE(dynamic_cast<ReaderFrom*>(NewWriter(bulk, NewRepeatedSplitIterator({})).get()),
            nullptr);
}

TEST(SplitWriter, ReadFromLimitsTheSourceForEachPieceAndKeepsTheInnerBulkCopy) {
  struct Case {
    std::string name;
    std::vector<RepeatedSplit> splits;
    size_t source;                          // bytes in the source
    size_t chunk;                           // the source's largest read
    std::vector<std::vector<size_t>> want;  // per inner ReadFrom call: the reads it made
  };
  // The slow source gives at most 4 bytes per read, so the piece of 10 arrives as 4, 4 and a read
  // limited to 2; the other 15 bytes come in a second call as 4, 4, 4 and 3. A source that ends
  // inside the first piece must cause no second call.
  const Case cases[] = {
      {"7 bytes under 3", {{1, 3}}, 7, SIZE_MAX, {{3}, {4}}},
      {"every piece its own call", k100Then5x2, 200, SIZE_MAX, {{100}, {5}, {5}, {90}}},
      {"a slow source", {{1, 10}}, 25, 4, {{4, 4, 2}, {4, 4, 4, 3}}},
      {"the source ends inside the first piece", {{1, 10}}, 4, SIZE_MAX, {{4}}},
      {"nothing usable", {}, 30, SIZE_MAX, {{30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<RecordingReaderFromConn>();
    std::shared_ptr<Writer> w = NewWriter(inner, NewRepeatedSplitIterator(c.splits));
    std::string text = stream(c.source);
    TextReader src(text, c.chunk);
    // The reference form of the cast throws if NewWriter picked the form without ReadFrom, so a
    // wrong choice cannot go unnoticed here.
    IoResult r = dynamic_cast<ReaderFrom&>(*w).ReadFrom(src);
    EXPECT_TRUE(r.err.ok()) << r.err.Message();
    EXPECT_EQ(r.n, c.source);
    std::vector<std::vector<size_t>> got;
    // Each entry is one inner ReadFrom call, which keeps the boundaries between pieces visible
    // even when a piece took several reads.
    for (const auto& call : inner->read_froms) {
      auto& sizes = got.emplace_back();
      for (const std::string& read : call) sizes.push_back(read.size());
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(inner->All(), text);
  }
}

// ReadFrom uses 6 of the first 10 bytes, so the following Write of 12 has to finish that piece
// with 4, send the piece of 4, and pass the last 4 uncut.
TEST(SplitWriter, ReadFromAndWriteShareTheCutCounter) {
  auto inner = std::make_shared<RecordingReaderFromConn>();
  std::shared_ptr<Writer> w = NewWriter(inner, NewRepeatedSplitIterator({{1, 10}, {1, 4}}));
  TextReader src(stream(6));
  EXPECT_EQ(dynamic_cast<ReaderFrom&>(*w).ReadFrom(src).n, 6u);  // ends inside the first piece
  std::string more = stream(12, 6);
  EXPECT_EQ(w->Write(AsBytes(more)).n, 12u);
  EXPECT_EQ(inner->Sizes(), (std::vector<size_t>{6, 4, 4, 4}));
}

// The first piece passes whole and the second stops after 2 bytes, hence 102. The absence of a
// third size shows that no further piece was started after the error.
TEST(SplitWriter, ReadFromStopsAtAFailureWithTheCountSoFar) {
  auto inner = std::make_shared<RecordingReaderFromConn>();
  inner->FailWrite(1, 2);  // the second piece
  std::shared_ptr<Writer> w = NewWriter(inner, NewRepeatedSplitIterator(k100Then5x2));
  TextReader src(stream(200));
  IoResult r = dynamic_cast<ReaderFrom&>(*w).ReadFrom(src);
  EXPECT_EQ(r.n, 102u);
  EXPECT_TRUE(r.err.Is(RecordingConn::kWriteFailed));
  EXPECT_EQ(inner->Sizes(), (std::vector<size_t>{100, 2}));
}

}  // namespace
}  // namespace korvel::split
