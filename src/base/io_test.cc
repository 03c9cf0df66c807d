/*
 * Tests the stream copy and the exact read and write helpers against in-memory streams whose piece
 * sizes, limits and final errors each test sets. One base class hands out a string in small reads,
 * the other collects what it is given and can cut writes short or run full. Two derived classes
 * add a direct transfer that moves no data and returns a fixed count, 3 or 5, so the count and the
 * `used` flag show which route Copy took. Tests of the loop use the plain classes, which offer no
 * direct transfer.
 */
#include "base/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvel {
namespace {

// Hands out its data in reads of at most `chunk` bytes, then ends with `end`.
class ScriptedReader : public Reader {
 public:
  ScriptedReader(std::string data, size_t chunk, Error end = kEndOfStream)
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}

  IoResult Read(Bytes buf) override {
    ++reads;
    // With a chunk of 2, "hello" comes as 2, 2 and 1 bytes. Once the data is used up, n is 0 and a
    // further read reports the same end again.
    size_t n = std::min({buf.size(), chunk_, data_.size() - off_});
    std::copy_n(data_.data() + off_, n, buf.data());
    off_ += n;
    // The last bytes come together with the end, as some streams deliver them.
    if (off_ == data_.size()) return {n, end_};
    return {n, Error()};
  }
  int reads = 0;

 private:
  std::string data_;
  size_t chunk_;
  size_t off_ = 0;
  Error end_;
};

class StringWriter : public Writer {
 public:
  explicit StringWriter(size_t limit = SIZE_MAX, size_t max_write = SIZE_MAX)
      : limit_(limit), max_write_(max_write) {}
  IoResult Write(ConstBytes buf) override {
    // Each append is capped by `room`, so `out` does not outgrow limit_ and the subtraction cannot
    // wrap.
    size_t room = limit_ - out.size();
    size_t n = std::min({buf.size(), room, max_write_});
    out.append(reinterpret_cast<const char*>(buf.data()), n);
    // Only a full writer reports an error. A write cut by max_write_ returns a smaller n and no
    // error, which the caller has to notice. With a limit of 6, two writes of 4 take 4 bytes, then
    // 2 with "disk full".
    if (n < buf.size() && out.size() == limit_) return {n, Error::New("disk full")};
    return {n, Error()};
  }
  std::string out;

 private:
  size_t limit_;
  size_t max_write_;
};

// Records which direct transfer Copy picked.
class ReaderWithWriteTo : public ScriptedReader, public WriterTo {
 public:
  using ScriptedReader::ScriptedReader;
  IoResult WriteTo(Writer& dst) override {
    used = true;
    return {3, result_err};
  }
  bool used = false;
  Error result_err;
};

class WriterWithReadFrom : public StringWriter, public ReaderFrom {
 public:
  IoResult ReadFrom(Reader& src) override {
    used = true;
    return {5, result_err};
  }
  bool used = false;
  Error result_err;
};

TEST(CopyTest, PrefersSourceWriteTo) {
  ReaderWithWriteTo src("abc", 10);
  WriterWithReadFrom dst;
  IoResult r = Copy(dst, src);
  EXPECT_TRUE(src.used);
  EXPECT_FALSE(dst.used);
  EXPECT_EQ(r.n, 3u);
  EXPECT_FALSE(r.err);
}

TEST(CopyTest, UsesDestinationReadFromWhenSourceHasNoWriteTo) {
  ScriptedReader src("abc", 10);
  WriterWithReadFrom dst;
  IoResult r = Copy(dst, src);
  EXPECT_TRUE(dst.used);
  EXPECT_EQ(r.n, 5u);
  // Copy must not read from the source before handing it over, or those bytes would be missing
  // from the direct transfer.
  EXPECT_EQ(src.reads, 0);
}

TEST(CopyTest, DirectTransferPassingEndOfStreamOnIsSuccess) {
  ReaderWithWriteTo src("abc", 10);
  src.result_err = kEndOfStream;
  StringWriter dst;
  EXPECT_FALSE(Copy(dst, src).err);

  ScriptedReader plain("abc", 10);
  WriterWithReadFrom rf;
  // Only the end of the stream is turned into success; another error from a direct transfer must
  // reach the caller.
  rf.result_err = kTimeout;
  EXPECT_EQ(Copy(rf, plain).err, kTimeout);
}

TEST(CopyTest, LoopCopiesEverythingUntilEndOfStream) {
  // 102417 bytes do not divide evenly by the 32 KiB buffer: three full rounds carry 98304 bytes
  // and a last one 4113. The reader's chunk of 50000 is larger than the buffer, so the buffer sets
  // the size of each read.
  std::string data(100 * 1024 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ScriptedReader src(data, 50000);
  StringWriter dst;
  IoResult r = Copy(dst, src);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, data.size());
  EXPECT_EQ(dst.out, data);
}

TEST(CopyTest, LoopReturnsReadErrorWithCountSoFar) {
  ScriptedReader src("hello", 2, kNetClosed);
  StringWriter dst;
  IoResult r = Copy(dst, src);
  EXPECT_EQ(r.err, kNetClosed);
  EXPECT_EQ(r.n, 5u);
  EXPECT_EQ(dst.out, "hello");
}

TEST(CopyTest, WrappedEndOfStreamIsAFailure) {
  // Something else went wrong on the way to the end; the copy must not hide it.
  Error wrapped = Wrapf(kEndOfStream, "failed to read salt");
  ScriptedReader src("", 2, wrapped);
  StringWriter dst;
  EXPECT_EQ(Copy(dst, src).err, wrapped);
}

TEST(CopyTest, LoopStopsOnWriteErrorAndShortWrite) {
  ScriptedReader src("0123456789", 4);
  StringWriter full(6);
  IoResult r = Copy(full, src);
  EXPECT_EQ(r.err.Message(), "disk full");
  EXPECT_EQ(r.n, 6u);

  ScriptedReader src2("0123456789", 4);
  // This writer takes 3 of the first 4 bytes without an error. The copy loop does not offer the
  // rest again, as WriteAll would, but stops with an error of its own.
  StringWriter shorty(SIZE_MAX, 3);
  r = Copy(shorty, src2);
  EXPECT_EQ(r.err.Message(), "short write");
  EXPECT_EQ(r.n, 3u);
}

TEST(ReadFullTest, EndsCleanOnlyBeforeTheFirstByte) {
  struct Case {
    std::string data;
    size_t want;
    std::string expect_err;
    size_t expect_n;
  };
  // In the last case nothing is asked for, so ReadFull succeeds without a read and never sees that
  // the stream is at its end.
  const Case kCases[] = {
      {"", 4, "EOF", 0},    {"ab", 4, "unexpected EOF", 2},
      {"abcd", 4, "", 4},    // the end arrives with the last byte: still a full read
      {"abcdef", 4, "", 4},  // more than asked for stays unread
      {"", 0, "", 0},
  };
  for (const Case& c : kCases) {
    ScriptedReader src(c.data, 1);
    std::vector<uint8_t> buf(c.want);
    IoResult r = ReadFull(src, buf);
    EXPECT_EQ(r.n, c.expect_n) << c.data;
    EXPECT_EQ(r.err.Message(), c.expect_err) << c.data;
  }
  ScriptedReader empty("", 1);
  uint8_t b[1];
  EXPECT_EQ(ReadFull(empty, b).err, kEndOfStream);  // the sentinel itself, not a copy
  ScriptedReader part("a", 1);
  uint8_t b2[2];
  EXPECT_EQ(ReadFull(part, b2).err, kUnexpectedEOF);
}

TEST(ReadFullTest, PassesOtherErrorsOn) {
  // The timeout arrives with the second of four bytes. It must stay a timeout: only an end of
  // stream part-way becomes kUnexpectedEOF.
  ScriptedReader src("ab", 1, kTimeout);
  uint8_t buf[4];
  IoResult r = ReadFull(src, buf);
  EXPECT_EQ(r.err, kTimeout);
  EXPECT_EQ(r.n, 2u);
}

TEST(WriteAllTest, LoopsOverShortWrites) {
  // Ten bytes go out as 3, 3, 3 and 1.
  StringWriter dst(SIZE_MAX, 3);
  IoResult r = WriteAll(dst, AsBytes("0123456789"));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 10u);
  EXPECT_EQ(dst.out, "0123456789");

  StringWriter full(4);
  r = WriteAll(full, AsBytes("0123456789"));
  EXPECT_EQ(r.err.Message(), "disk full");
  EXPECT_EQ(r.n, 4u);
}

}  // namespace
}  // namespace korvel
