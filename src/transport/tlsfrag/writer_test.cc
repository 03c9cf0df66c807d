/*
 * Drives the first-record splitter over recording connections and compares the bytes, and where
 * they are fixed the exact write calls, that reach the base. Small builders make a record and the
 * two records it should become, so expected bytes follow the same pattern as the input. Tables
 * then vary the cut point, the sizes of the caller's writes, the place of a failure and the use of
 * ReadFrom. Two tests go through WrapConnFixedLen instead, because they concern header bytes still
 * held when the connection closes. The last test checks writeBothN by itself.
 */
#include "transport/tlsfrag/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/strategies/recording_conn.h"
#include "transport/tlsfrag/stream_dialer.h"

namespace korvel::tlsfrag {
namespace {

using korvel::testing::RecordingConn;
using korvel::testing::RecordingReaderFromConn;
using korvel::testing::TextReader;

// The length is taken as given and not from a payload, so a case can declare 16385 and supply 100
// bytes. Version and length are written high byte first: 512 becomes 02 00.
std::string header(uint8_t type, uint16_t version, uint16_t len) {
  return {static_cast<char>(type), static_cast<char>(version >> 8), static_cast<char>(version),
          static_cast<char>(len >> 8), static_cast<char>(len)};
}

// Payload bytes that differ from their neighbours, so a misplaced byte shows.
std::string payload(size_t n) {
  std::string p;
  // The values run 3, 10, 17 and, cut to 8 bits, repeat only after 256 bytes because 7 is odd.
  for (size_t i = 0; i < n; ++i) p.push_back(static_cast<char>(i * 7 + 3));
  return p;
}

// A handshake record of version 3.1 with `len` payload bytes.
std::string clientHello(uint16_t len) { return header(0x16, 0x0301, len) + payload(len); }

// The two records a handshake record of `len` bytes becomes when cut after `e`.
std::vector<std::string> fragments(uint16_t len, uint16_t e, uint16_t version = 0x0301) {
  // Both headers repeat type and version and only the length differs: 512 cut after 5 gives
  // lengths 5 and 507, so 517 bytes in become 522 out. `e` must not exceed `len`.
  const std::string p = payload(len);
  return {header(0x16, version, e) + p.substr(0, e),
          header(0x16, version, static_cast<uint16_t>(len - e)) + p.substr(e)};
}

// A positive split counts from the start of the payload, a negative one from its end: -10 on 512
// gives 502. The sum is made in 64 bits, so -600 on 512 reaches the writer as -88 and not as a
// large wrapped length.
RecordLenFragFunc fixed(int64_t splitLen) {
  if (splitLen > 0) return [splitLen](uint16_t) { return splitLen; };
  return [splitLen](uint16_t d) { return int64_t{d} + splitLen; };
}

// `base` must not be null: the result is dereferenced whether or not the expectation held.
std::shared_ptr<recordLenFragWriter> newWriter(std::shared_ptr<Writer> base, int64_t splitLen) {
  auto w = NewRecordLenFuncWriter(std::move(base), fixed(splitLen));
  EXPECT_TRUE(w);
  return *w;
}

TEST(FixedLenWriter, CutsOnlyASuitableFirstRecordAndReturnsTheLengthPassedIn) {
  const std::string hello = clientHello(512);
  struct Case {
    std::string name;
    int64_t splitLen;
    std::string first;              // the caller's first write
    std::vector<std::string> want;  // the base's writes
  };
  // A cut has to leave at least one byte on each side, so 511 and -511 (cut after 1) split, while
  // 512 and -512 (cut after 0) do not. The declared length of 16385 is refused although only 100
  // bytes follow it, since the header alone decides.
  const std::vector<Case> cases = {
      {"split 5", 5, hello, fragments(512, 5)},
      {"split -10", -10, hello, fragments(512, 502)},
      {"split 511", 511, hello, fragments(512, 511)},
      {"split -511", -511, hello, fragments(512, 1)},
      {"split 512 leaves it whole", 512, hello, {hello}},
      {"split 600 leaves it whole", 600, hello, {hello}},
      {"split -512 leaves it whole", -512, hello, {hello}},
      {"split -600 leaves it whole", -600, hello, {hello}},
      {"application data",
       5,
       header(0x17, 0x0303, 512) + payload(512),
       {header(0x17, 0x0303, 512) + payload(512)}},
      {"an HTTP request",
       5,
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}},
      {"version 3.0",
       5,
       header(0x16, 0x0300, 512) + payload(512),
       {header(0x16, 0x0300, 512) + payload(512)}},
      {"length 0",
       5,
       header(0x16, 0x0301, 0) + payload(20),
       {header(0x16, 0x0301, 0) + payload(20)}},
      {"length 16385",
       5,
       header(0x16, 0x0301, 16385) + payload(100),
       {header(0x16, 0x0301, 16385) + payload(100)}},
      {"version 3.4", 5, header(0x16, 0x0304, 512) + payload(512), fragments(512, 5, 0x0304)},
      // 16384 payload bytes cut after 1: the second header and 16379 bytes make one
      // 16384-byte transmission and its last 4 bytes follow in a write of their own.
      {"the largest record",
       1,
       clientHello(16384),
       {fragments(16384, 1)[0], fragments(16384, 1)[1].substr(0, 16384),
        fragments(16384, 1)[1].substr(16384)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = std::make_shared<RecordingConn>();
    auto w = newWriter(base, c.splitLen);
    IoResult r = w->Write(AsBytes(c.first));
    EXPECT_TRUE(r.err.ok()) << r.err.Message();
    // The count refers to the caller's bytes: with a cut, 522 bytes leave for the 517 passed in,
    // and 517 is returned.
    EXPECT_EQ(r.n, c.first.size());
    EXPECT_EQ(base->writes, c.want);
    // Only the first record is touched: a second ClientHello passes unchanged.
    base->writes.clear();
    EXPECT_EQ(w->Write(AsBytes(hello)).n, hello.size());
    EXPECT_EQ(base->writes, std::vector<std::string>{hello});
  }
}

TEST(FixedLenWriter, ContinuesTheRecordOverWritesOfAnySize) {
  const std::string hello = clientHello(512);
  const std::vector<std::string> two = fragments(512, 5);
  struct Case {
    std::string name;
    std::vector<size_t> writes;  // sizes of the caller's writes (the rest in a last one)
    // One entry more than `writes`, for the last write that carries the rest.
    std::vector<size_t> returns;
    std::vector<std::string> want;
  };
  // The header leaves at the end of the call that completes it, together with whatever payload
  // that call brought. In the 7-byte case the first record then still lacks 3 bytes, which leave
  // alone before the second header and its 507 bytes.
  const std::vector<Case> cases = {
      // The header arrives in writes of 2 and 3: nothing leaves until it is whole.
      {"header in 2 and 3", {2, 3}, {2, 3, 512}, {two[0].substr(0, 5), two[0].substr(5), two[1]}},
      {"header alone, then the payload",
       {5},
       {5, 512},
       {two[0].substr(0, 5), two[0].substr(5), two[1]}},
      {"header and part of the first payload",
       {7},
       {7, 510},
       {two[0].substr(0, 7), two[0].substr(7), two[1]}},
      // The second header goes out as soon as the first record is complete.
      {"exactly the first record",
       {10},
       {10, 507},
       {two[0], two[1].substr(0, 5), two[1].substr(5)}},
      {"first record and a byte", {11}, {11, 506}, {two[0], two[1].substr(0, 6), two[1].substr(6)}},
      {"a byte at a time for the header",
       {1, 1, 1, 1, 1},
       {1, 1, 1, 1, 1, 512},
       {two[0].substr(0, 5), two[0].substr(5), two[1]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = std::make_shared<RecordingConn>();
    auto w = newWriter(base, 5);
    std::vector<size_t> returns;
    size_t pos = 0;
    std::vector<size_t> sizes = c.writes;
    // The sizes {2, 3} leave 512 of the 517 bytes for the last write. The listed sizes must not
    // add up to more than the record, since the subtraction is unsigned.
    sizes.push_back(hello.size() - [&] {
      size_t s = 0;
      for (size_t n : c.writes) s += n;
      return s;
    }());
    for (size_t n : sizes) {
      IoResult r = w->Write(AsBytes(hello).subspan(pos, n));
      EXPECT_TRUE(r.err.ok());
      returns.push_back(r.n);
      pos += n;
    }
    // Held bytes count as taken, so the first call of the {2, 3} case returns 2 while the base has
    // seen nothing.
    EXPECT_EQ(returns, c.returns);
    EXPECT_EQ(base->writes, c.want);
  }
}

TEST(FixedLenWriter, AFailedBaseWriteReportsTheBytesTakenAndTheNextWriteContinues) {
  const std::string hello = clientHello(512);
  const std::vector<std::string> two = fragments(512, 5);
  struct Case {
    std::string name;
    size_t fail_call, accepted;
    size_t want_n;  // what the first Write returns: the header counts as taken
  };
  // Base write 0 carries the first header and 5 payload bytes, base write 1 the second header and
  // 507. Accepting 7 bytes of write 0 covers the header and 2 payload bytes, hence 7. Accepting 9
  // of write 1 covers the added header, which is not the caller's, and 4 payload bytes, hence 10 +
  // 4 = 14.
  const Case cases[] = {
      {"part of the first header", 0, 3, 5},
      {"part of the first payload", 0, 7, 7},
      {"part of the second header", 1, 2, 10},
      {"part of the second payload", 1, 9, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = std::make_shared<RecordingConn>();
    base->FailWrite(c.fail_call, c.accepted);
    auto w = newWriter(base, 5);
    IoResult r = w->Write(AsBytes(hello));
    EXPECT_EQ(r.n, c.want_n);
    EXPECT_TRUE(r.err.Is(RecordingConn::kWriteFailed));
    // The caller resumes at the returned count. Header bytes still unsent are with the writer, so
    // passing them again would put them on the wire twice.
    IoResult again = w->Write(AsBytes(hello).subspan(r.n));
    EXPECT_TRUE(again.err.ok());
    EXPECT_EQ(r.n + again.n, hello.size());
    EXPECT_EQ(base->All(), two[0] + two[1]);  // the same bytes as without the failure
  }
}

TEST(FixedLenWriter, ReadFromSendsTheSameRecordsAndCountsTheSourceBytes) {
  const std::string hello = clientHello(512);
  const std::vector<std::string> two = fragments(512, 5);
  struct Case {
    std::string name;
    int64_t splitLen;
    std::string source;
    size_t chunk;
    std::vector<std::string> want_all;  // what the base received, as its two records
  };
  const std::vector<Case> cases = {
      {"whole record", 5, hello, SIZE_MAX, two},
      {"a slow source", 5, hello, 3, two},
      {"split -10", -10, hello, SIZE_MAX, fragments(512, 502)},
      {"record and more", 5, hello + "tail", SIZE_MAX, {two[0], two[1] + "tail"}},
      {"not a handshake", 5, "GET / HTTP/1.1\r\n\r\n", 4, {"GET / HTTP/1.1\r\n\r\n"}},
      {"split too large", 900, hello, SIZE_MAX, {hello}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = std::make_shared<RecordingReaderFromConn>();
    auto w = newWriter(base, c.splitLen);
    // The cast succeeds only for the form chosen when the base has its own ReadFrom; the assertion
    // stops the test before a null pointer is used.
    auto* rf = dynamic_cast<ReaderFrom*>(w.get());
    ASSERT_NE(rf, nullptr);
    TextReader src(c.source, c.chunk);
    IoResult r = rf->ReadFrom(src);
    EXPECT_TRUE(r.err.ok()) << r.err.Message();
    EXPECT_EQ(r.n, c.source.size());
    // How the bytes group into reads depends on the source's chunks, so the general check compares
    // only their concatenation.
    std::string want;
    for (const std::string& s : c.want_all) want += s;
    EXPECT_EQ(base->All(), want);
    // One call on the base has to cover the whole transfer, both records and any tail, or its bulk
    // copy would be broken up.
    ASSERT_EQ(base->read_froms.size(), 1u);
    if (c.chunk == SIZE_MAX && c.want_all.size() == 2) {
      // Each record leaves in reads of its own.
      EXPECT_EQ(base->read_froms[0], c.want_all);
    }
  }
}

TEST(FixedLenWriter, ReadFromAndWriteShareTheRecordState) {
  const std::string hello = clientHello(512);
  const std::vector<std::string> two = fragments(512, 5);
  auto base = std::make_shared<RecordingReaderFromConn>();
  auto w = newWriter(base, 5);
  // The calls meet inside the header and inside the second record: 3 header bytes are held,
  // ReadFrom brings the other 2 and 198 payload bytes, and the last Write sends the remaining 314.
  // With separate state in either entry point, the header would not become whole or the cut would
  // be lost.
  EXPECT_EQ(w->Write(AsBytes(hello).first(3)).n, 3u);
  TextReader src(hello.substr(3, 200));
  EXPECT_EQ(dynamic_cast<ReaderFrom&>(*w).ReadFrom(src).n, 200u);
  EXPECT_EQ(w->Write(AsBytes(hello).subspan(203)).n, hello.size() - 203);
  EXPECT_EQ(base->All(), two[0] + two[1]);
  // Done and nothing held: a later ReadFrom goes straight to the base's.
  TextReader later("later");
  EXPECT_EQ(dynamic_cast<ReaderFrom&>(*w).ReadFrom(later).n, 5u);
  EXPECT_EQ(base->read_froms.back(), std::vector<std::string>{"later"});
}

// Bytes a Write reported as taken must reach the peer even when the stream ends
// before a whole header has arrived.
TEST(FixedLenConn, SendsHeldHeaderBytesBeforeHalfCloseAndClose) {
  struct Case {
    std::string name;
    std::string written;
    bool by_read_from;
    bool half_close;
  };
  // Each input is shorter than five bytes, so the writer cannot yet settle whether it starts a
  // handshake record; even "G" is held.
  const Case cases[] = {
      {"three bytes, half-close", "\x16\x03\x01", false, true},
      {"one byte, close", "G", false, false},
      {"four bytes by ReadFrom, half-close", "\x16\x03\x01\x02", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = std::make_shared<RecordingReaderFromConn>();
    auto conn = WrapConnFixedLen(base, 5);
    ASSERT_TRUE(conn);
    if (c.by_read_from) {
      TextReader src(c.written);
      EXPECT_EQ(dynamic_cast<ReaderFrom&>(**conn).ReadFrom(src).n, c.written.size());
    } else {
      EXPECT_EQ((*conn)->Write(AsBytes(c.written)).n, c.written.size());
    }
    EXPECT_EQ(base->All(), "");  // held, since a header may still follow
    if (c.half_close) {
      EXPECT_TRUE((*conn)->CloseWrite().ok());
      // Counted when the base's CloseWrite runs, so 1 shows that the held bytes left before the
      // half-close and not after the end of the stream.
      EXPECT_EQ(base->writes_at_close_write, 1);
    }
    EXPECT_TRUE((*conn)->Close().ok());
    // Still 1 after a half-close: the flush emptied the held bytes, so Close finds nothing to send
    // again.
    EXPECT_EQ(base->writes_at_close, 1);
    EXPECT_EQ(base->All(), c.written);  // sent once, unchanged
  }
}

// A source that fails while the header is being collected reports its failure
// (not a clean end), and the bytes it gave are still sent on close.
TEST(FixedLenConn, ReadFromPassesOnASourceFailureInsideTheHeader) {
  class FailingSource final : public Reader {
   public:
    IoResult Read(Bytes buf) override {
      // The failure comes in a read of its own, after two bytes were delivered without error, so
      // ReadFrom meets it only when it asks for the rest of the header.
      if (gave_) return {0, kFailed};
      gave_ = true;
      buf[0] = 0x16;
      buf[1] = 0x03;
      return {2, Error()};
    }
    const Error kFailed = Error::New("read: connection reset by peer");

   private:
    bool gave_ = false;
  };
  auto base = std::make_shared<RecordingReaderFromConn>();
  auto conn = WrapConnFixedLen(base, 5);
  ASSERT_TRUE(conn);
  FailingSource src;
  IoResult r = dynamic_cast<ReaderFrom&>(**conn).ReadFrom(src);
  EXPECT_EQ(r.n, 2u);
  // If the failure were taken for the end of the source, this error would be empty and the caller
  // would believe the copy complete.
  EXPECT_EQ(r.err, src.kFailed);
  EXPECT_TRUE((*conn)->Close().ok());
  EXPECT_EQ(base->All(), std::string("\x16\x03", 2));
}

TEST(FixedLenWriter, RefusesMissingArgumentsInOrder) {
  // Both arguments are missing here, and the base is the one reported.
  EXPECT_EQ(NewRecordLenFuncWriter(nullptr, nullptr).error().Message(),
            "base writer must not be nil");
  EXPECT_EQ(NewRecordLenFuncWriter(std::make_shared<RecordingConn>(), nullptr).error().Message(),
            "fixed length frag callback function must not be nil");
}

TEST(WriteBoth, AttributesTheSentBytesToTheFirstBufferFirst) {
  struct Case {
    std::string b1, b2;
    int64_t n;
    size_t accepted;  // what the base takes before failing; SIZE_MAX for everything
    size_t want1, want2;
    std::vector<std::string> want_writes;
  };
  // `n` spans both buffers: 5 takes all 3 bytes of "hdr" and 2 of "payload". A failure after 4
  // accepted bytes is divided the same way, 3 and 1, which tells the caller how much of a header
  // is still unsent. With n = 0 no write call may happen at all.
  const Case cases[] = {
      {"hdr", "payload", 100, SIZE_MAX, 3, 7, {"hdrpayload"}},
      {"hdr", "payload", 5, SIZE_MAX, 3, 2, {"hdrpa"}},
      {"hdr", "payload", 2, SIZE_MAX, 2, 0, {"hd"}},
      {"hdr", "payload", 0, SIZE_MAX, 0, 0, {}},
      {"hdr", "payload", 100, 2, 2, 0, {"hd"}},
      {"hdr", "payload", 100, 4, 3, 1, {"hdrp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b1 + "+" + c.b2 + " n=" + std::to_string(c.n));
    RecordingConn base;
    if (c.accepted != SIZE_MAX) base.FailWrite(0, c.accepted);
    BothResult r = writeBothN(base, AsBytes(c.b1), AsBytes(c.b2), c.n);
    EXPECT_EQ(r.n1, c.want1);
    EXPECT_EQ(r.n2, c.want2);
    EXPECT_EQ(r.err.ok(), c.accepted == SIZE_MAX);
    EXPECT_EQ(base.writes, c.want_writes);
  }
}

}  // namespace
}  // namespace korvel::tlsfrag
