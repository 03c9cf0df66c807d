/*
 * Tests both directions of the encrypted stream against fakes held in memory and, for pushes, over
 * loopback TCP. Writer tests record what each write puts on the wire and decrypt it with chunksOf,
 * which runs a real ChunkReader. Reader tests mostly feed streams sealed by HandMadeStream, so
 * that chunk sizes, cuts and damage can be chosen freely. Scripted sources and sinks control how
 * data arrives, how it ends and which thread handles it. Expected sizes follow from the layout:
 * one salt, then for each chunk a sealed two-byte length and a sealed payload, each with a 16-byte
 * tag.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/socket_headers.h"
#include "platform/tcp_listener.h"
#include "platform/tcp_socket.h"
#include "transport/shadowsocks/aead.h"
#include "transport/shadowsocks/buffer_pools.h"
#include "transport/shadowsocks/cipher.h"
#include "transport/shadowsocks/salt.h"
#include "transport/shadowsocks/stream_reader.h"
#include "transport/shadowsocks/stream_writer.h"
#include "transport/tcp_conn.h"

namespace korvel::shadowsocks {
namespace {

// Keeps every Write call as a separate record, to see what leaves in one write.
class RecordingWriter final : public korvel::Writer {
 public:
  IoResult Write(ConstBytes buf) override {
    // The lock is needed because a flush and a write may come from two threads, as in the delayed
    // flush test.
    std::lock_guard lock(mu_);
    // A failing write takes nothing and leaves no record, so the counts and bytes recorded so far
    // still describe what went out before it.
    if (fail_) return {0, Error::New("broken pipe")};
    writes_.emplace_back(buf.begin(), buf.end());
    return {buf.size(), Error()};
  }
  std::vector<std::vector<uint8_t>> Writes() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so the caller can go through it without holding
    // anything.
    return writes_;
  }
  std::vector<uint8_t> All() {
    std::vector<uint8_t> all;
    for (const auto& w : Writes()) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  void Fail() { fail_ = true; }

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> writes_;
  bool fail_ = false;
};

// Serves fixed bytes, then the end of the stream.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::vector<uint8_t> data) : data_(std::move(data)) {}
  IoResult Read(Bytes buf) override {
    // The end is reported only by a Read after the last byte, never together with data, and again
    // by each later Read.
    if (pos_ == data_.size()) return {0, kEndOfStream};
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

// Byte i is i * 31 + seed modulo 256, so pattern(3) is 1, 32, 63. Different seeds give different
// bytes at the same place, which makes a lost, repeated or swapped chunk show up in a comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed);
  return out;
}

EncryptionKeyPtr keyFor(std::string_view cipher, std::string_view secret = "secret") {
  // The same cipher name and secret are used for both ends of a stream; a test that needs a
  // mismatch passes another secret.
  Result<EncryptionKeyPtr> key = NewEncryptionKey(cipher, secret);
  if (!key) ADD_FAILURE() << key.error().Message();
  return *key;
}

// Decrypts a recorded stream chunk by chunk.
std::vector<std::vector<uint8_t>> chunksOf(std::vector<uint8_t> wire, EncryptionKeyPtr key) {
  ChunkReader reader(std::make_shared<MemoryReader>(std::move(wire)), std::move(key));
  std::vector<std::vector<uint8_t>> chunks;
  for (;;) {
    Result<ConstBytes> chunk = reader.ReadChunk();
    if (!chunk) {
      // The stream must stop exactly between two chunks. With another error the expectation fails,
      // but the chunks opened so far are still returned for the caller's own checks.
      EXPECT_TRUE(chunk.error().Is(kEndOfStream)) << chunk.error().Message();
      return chunks;
    }
    // The payload is only valid until the next ReadChunk, so it has to be copied before the loop
    // goes round.
    chunks.emplace_back(chunk->begin(), chunk->end());
  }
}

class StreamCipherTest : public testing::TestWithParam<std::string_view> {};

// Sends through Writer and reads back through ReadConverter on the same key, so the two sides are
// checked against each other for each cipher and its salt and key sizes.
TEST_P(StreamCipherTest, WhatTheWriterSendsTheReaderGetsBack) {
  EncryptionKeyPtr key = keyFor(GetParam());
  auto wire = std::make_shared<RecordingWriter>();
  Writer writer(wire, key);
  std::vector<uint8_t> sent;
  // The sizes sit around the chunk limit of 16383 bytes: one that just fits, one that spills a
  // single byte into a second chunk, and 50000, which takes three full chunks and 851 bytes. The
  // zero in the middle must succeed, report 0 and leave the write after it readable.
  for (size_t size : {1, 100, 16383, 16384, 50000, 0, 7}) {
    std::vector<uint8_t> data = pattern(size, static_cast<uint8_t>(size));
    IoResult w = writer.Write(data);
    ASSERT_FALSE(w.err) << w.err.Message();
    EXPECT_EQ(w.n, size);
    sent.insert(sent.end(), data.begin(), data.end());
  }
  std::shared_ptr<ReadConverter> reader =
      NewReader(std::make_shared<MemoryReader>(wire->All()), key);
  RecordingWriter out;
  IoResult copied = reader->WriteTo(out);
  ASSERT_FALSE(copied.err) << copied.err.Message();
  EXPECT_EQ(copied.n, sent.size());
  EXPECT_EQ(out.All(), sent);
}

INSTANTIATE_TEST_SUITE_P(AllCiphers, StreamCipherTest,
                         testing::Values("chacha20-ietf-poly1305", "aes-256-gcm", "aes-192-gcm",
                                         "aes-128-gcm"));

TEST(StreamWriter, QueuedAddressLeavesInOneWriteWithTheFirstData) {
  EncryptionKeyPtr key = keyFor("aes-128-gcm");
  auto wire = std::make_shared<RecordingWriter>();
  Writer writer(wire, key);
  const std::vector<uint8_t> address = {1, 127, 0, 0, 1, 0, 80};
  ASSERT_FALSE(writer.LazyWrite(address).err);
  // LazyWrite only queues the address; nothing may reach the connection until data or a flush
  // follows.
  EXPECT_TRUE(wire->Writes().empty());

  ASSERT_FALSE(writer.Write(AsBytes("GET /")).err);
  auto writes = wire->Writes();
  ASSERT_EQ(writes.size(), 1u);
  // salt, sealed length, sealed payload of address and data
  EXPECT_EQ(writes[0].size(), 16 + 2 + 16 + address.size() + 5 + 16);
  // The size alone would not show how the bytes are split, so the record is also decrypted:
  // address and data must share one chunk.
  auto chunks = chunksOf(wire->All(), key);
  ASSERT_EQ(chunks.size(), 1u);
  std::vector<uint8_t> expected = address;
  expected.insert(expected.end(), {'G', 'E', 'T', ' ', '/'});
  EXPECT_EQ(chunks[0], expected);
}

TEST(StreamWriter, SilentStreamSendsTheAddressAloneOnFlushAndDataLaterInItsOwnChunk) {
  EncryptionKeyPtr key = keyFor("chacha20-ietf-poly1305");
  auto wire = std::make_shared<RecordingWriter>();
  Writer writer(wire, key);
  const std::vector<uint8_t> address = {3, 4, 'h', 'o', 's', 't', 1, 187};
  ASSERT_FALSE(writer.LazyWrite(address).err);
  ASSERT_FALSE(writer.Flush());
  // The first flush empties the queue, so this one must neither fail nor produce a write; the
  // count of two writes below covers that.
  ASSERT_FALSE(writer.Flush()) << "a second flush finds nothing to send";
  ASSERT_FALSE(writer.Write(AsBytes("data")).err);

  auto writes = wire->Writes();
  ASSERT_EQ(writes.size(), 2u);
  // A 32-byte salt, 18 bytes of sealed length, and the 8-byte address with its tag: 74 bytes.
  EXPECT_EQ(writes[0].size(), 32 + 2 + 16 + address.size() + 16);
  EXPECT_EQ(writes[1].size(), 2 + 16 + 4 + 16) << "the salt goes out only once";
  auto chunks = chunksOf(wire->All(), key);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], address);
  EXPECT_EQ(chunks[1], (std::vector<uint8_t>{'d', 'a', 't', 'a'}));
}

TEST(StreamWriter, LargeWriteIsCutIntoFullChunks) {
  struct Case {
    bool address_pending;
    std::vector<size_t> chunk_sizes;
  };
  const std::vector<uint8_t> address = {1, 10, 0, 0, 1, 0, 53};
  // 40000 bytes are two chunks of 16383 and a rest of 7234. A pending address of 7 bytes goes in
  // front and shifts the data along, so the full chunks stay full and only the last one grows, to
  // 7241.
  for (const Case& c : {Case{false, {16383, 16383, 7234}}, Case{true, {16383, 16383, 7234 + 7}}}) {
    SCOPED_TRACE(c.address_pending);
    EncryptionKeyPtr key = keyFor("aes-256-gcm");
    auto wire = std::make_shared<RecordingWriter>();
    Writer writer(wire, key);
    if (c.address_pending) {
      ASSERT_FALSE(writer.LazyWrite(address).err);
    }
    std::vector<uint8_t> data = pattern(40000);
    IoResult w = writer.Write(data);
    ASSERT_FALSE(w.err);
    // The count covers only the bytes the caller passed in, so it is 40000 even when the queued
    // address leaves with them.
    EXPECT_EQ(w.n, 40000u);
    auto chunks = chunksOf(wire->All(), key);
    std::vector<size_t> sizes;
    std::vector<uint8_t> joined;
    for (const auto& chunk : chunks) {
      sizes.push_back(chunk.size());
      joined.insert(joined.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(sizes, c.chunk_sizes);
    // The queued address must come first in the decrypted bytes, ahead of the data of the write
    // that released it.
    if (c.address_pending) data.insert(data.begin(), address.begin(), address.end());
    EXPECT_EQ(joined, data);
  }
}

// Short reads are passed on as they come instead of being collected, so data that trickles in is
// not held back.
TEST(StreamWriter, EveryReadOfTheSourceBecomesOneChunk) {
  EncryptionKeyPtr key = keyFor("aes-128-gcm");
  auto wire = std::make_shared<RecordingWriter>();
  Writer writer(wire, key);

  // Serves one short piece per Read.
  class Pieces final : public Reader {
   public:
    IoResult Read(Bytes buf) override {
      if (left_ == 0) return {0, kEndOfStream};
      --left_;
      std::memset(buf.data(), 'x', 10);
      return {10, Error()};
    }

   private:
    int left_ = 3;
  } source;
  IoResult r = writer.ReadFrom(source);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 30u);
  // Three writes for three pieces: the salt shares the first write and the end of the source adds
  // none.
  EXPECT_EQ(wire->Writes().size(), 3u);
}

// A source of pattern bytes in scripted amounts: each Read gives the next of
// `reads` (bounded by its buffer), each ReadArrivedScatter the next of
// `arrived` (bounded by its buffers, each filled before the next); kEnds
// there reports `end` instead. With the script used up, Read reports `end`
// and ReadArrivedScatter nothing.
class ScriptedArrivals final : public Reader, public ArrivedScatterReader {
 public:
  // No real amount can equal SIZE_MAX, so the marker cannot be mistaken for a byte count.
  static constexpr size_t kEnds = SIZE_MAX;

  ScriptedArrivals(std::vector<size_t> reads, std::vector<size_t> arrived, Error end)
      : reads_(reads.begin(), reads.end()), arrived_(arrived.begin(), arrived.end()), end_(end) {}

  IoResult Read(Bytes buf) override {
    if (reads_.empty()) return {0, end_};
    // An entry is used up by one Read even if the buffer is smaller than it. The excess is
    // dropped, not kept for the next Read, and does not appear in Served().
    size_t n = std::min(reads_.front(), buf.size());
    reads_.pop_front();
    serve(buf.first(n));
    return {n, Error()};
  }
  IoResult ReadArrivedScatter(std::span<const Bytes> bufs) override {
    // Zero bytes without an error means that nothing has arrived yet. It must not look like the
    // end, which only kEnds reports here.
    if (arrived_.empty()) return {0, Error()};
    size_t want = arrived_.front();
    arrived_.pop_front();
    if (want == kEnds) return {0, end_};
    size_t n = 0;
    for (Bytes buf : bufs) {
      // Once `want` is reached, the remaining buffers get zero bytes. For 2 * 16383 + 7 over three
      // buffers of 16383, the takes are 16383, 16383 and 7.
      size_t take = std::min(want - n, buf.size());
      serve(buf.first(take));
      n += take;
    }
    return {n, Error()};
  }
  const std::vector<uint8_t>& Served() const { return served_; }

 private:
  void serve(Bytes into) {
    for (uint8_t& b : into) {
      // The value depends on the position in the whole stream (3, 10, 17 and so on, modulo 256),
      // not in the buffer. Both kinds of read share this count, so the recorded order is the order
      // in which the writer asked.
      b = static_cast<uint8_t>(served_.size() * 7 + 3);
      served_.push_back(b);
    }
  }
  std::deque<size_t> reads_;
  std::deque<size_t> arrived_;
  Error end_;
  std::vector<uint8_t> served_;
};

// Checks when Writer::ReadFrom asks for data that has already arrived. It does so only after a
// read that filled a whole chunk, and not for the first chunk of the stream.
TEST(StreamWriter, AFullReadTakesWhatHasArrivedAndSendsItAsOneBatch) {
  constexpr size_t kFull = kMaxPayloadSize;
  constexpr size_t kEnds = ScriptedArrivals::kEnds;
  struct Case {
    const char* name;
    std::vector<size_t> reads;
    std::vector<size_t> arrived;
    Error end;
    std::vector<size_t> chunk_sizes;
    size_t writes;
    std::string error;
  };
  // Most cases begin with a 10-byte read, which carries the salt out in a write of its own and so
  // lets the next full read form a batch. In the four-chunk case 10 * kFull is on offer, but the
  // full read leaves room for three more chunks, so that batch is the second write and the last
  // full read is the third.
  const Case cases[] = {
      {"the stream's first chunk, with the salt, goes alone",
       {kFull},
       {kFull},
       kEndOfStream,
       {kFull},
       1,
       ""},
      {"what has arrived joins the full chunk",
       {10, kFull},
       {2 * kFull + 7},
       kEndOfStream,
       {10, kFull, kFull, kFull, 7},
       2,
       ""},
      {"nothing has arrived", {10, kFull, 5}, {0}, kEndOfStream, {10, kFull, 5}, 3, ""},
      {"a batch holds four chunks, the rest waits for the next read",
       {10, kFull, kFull},
       {10 * kFull, 0},
       kEndOfStream,
       {10, kFull, kFull, kFull, kFull, kFull},
       3,
       ""},
      {"a short read is not a bulk transfer",
       {10, kFull - 1},
       {kFull},
       kEndOfStream,
       {10, kFull - 1},
       2,
       ""},
      {"the end reported by the arrivals follows the batch",
       {10, kFull},
       {kEnds},
       kEndOfStream,
       {10, kFull},
       2,
       ""},
      {"a failure reported by the arrivals follows the batch",
       {10, kFull},
       {kEnds},
       Error::New("connection reset by peer"),
       {10, kFull},
       2,
       "failed to read payload: connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncryptionKeyPtr key = keyFor("chacha20-ietf-poly1305");
    auto wire = std::make_shared<RecordingWriter>();
    Writer writer(wire, key);
    ScriptedArrivals source(c.reads, c.arrived, c.end);
    IoResult r = writer.ReadFrom(source);
    // The end of the source is a normal finish for ReadFrom and gives no error, so those cases
    // expect an empty message.
    EXPECT_EQ(r.err ? r.err.Message() : "", c.error);
    // The result counts payload taken from the source, without the salt, lengths and tags.
    EXPECT_EQ(r.n, source.Served().size());
    EXPECT_EQ(wire->Writes().size(), c.writes);
    std::vector<size_t> sizes;
    std::vector<uint8_t> joined;
    for (const auto& chunk : chunksOf(wire->All(), key)) {
      sizes.push_back(chunk.size());
      joined.insert(joined.end(), chunk.begin(), chunk.end());
    }
    // The write count shows the batching, and these sizes show that a batch is still made of
    // separate chunks on the wire.
    EXPECT_EQ(sizes, c.chunk_sizes);
    EXPECT_EQ(joined, source.Served());
  }
}

TEST(StreamWriter, ABatchThatCannotBeSentIsReportedAsPayloadFailure) {
  EncryptionKeyPtr key = keyFor("aes-128-gcm");
  auto wire = std::make_shared<RecordingWriter>();
  Writer writer(wire, key);
  // This write takes the salt out first. Without it the full read below would be the stream's
  // first chunk and would go alone, not as a batch.
  ASSERT_FALSE(writer.Write(AsBytes("first")).err);
  wire->Fail();
  ScriptedArrivals source({kMaxPayloadSize}, {100}, kEndOfStream);
  IoResult r = writer.ReadFrom(source);
  ASSERT_TRUE(r.err);
  // The writer puts the same prefix on a failed write as on a failed read of the source, so only
  // the part after the colon tells them apart.
  EXPECT_EQ(r.err.Message(), "failed to read payload: broken pipe");
}

TEST(StreamWriter, FailedWriteIsReportedAsPayloadFailure) {
  EncryptionKeyPtr key = keyFor("aes-128-gcm");
  auto wire = std::make_shared<RecordingWriter>();
  wire->Fail();
  Writer writer(wire, key);
  IoResult w = writer.Write(AsBytes("hello"));
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err.Message(), "failed to read payload: broken pipe");
}

TEST(StreamWriter, TooLongPrefixFailsTheFirstWrite) {
  EncryptionKeyPtr key = keyFor("aes-128-gcm");
  Writer writer(std::make_shared<RecordingWriter>(), key);
  // The salt of aes-128-gcm is 16 bytes, so a prefix of 17 is one more than it can hold.
  writer.SetSaltGenerator(NewPrefixSaltGenerator(std::vector<uint8_t>(17, 'p')));
  // The error has to come from LazyWrite itself, although that call sends nothing: the salt is
  // made there and not at the first real write.
  IoResult w = writer.LazyWrite(AsBytes("addr"));
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err.Message(), "failed to generate salt: prefix is too long");
}

TEST(StreamWriter, PrefixStartsTheStreamSalt) {
  EncryptionKeyPtr key = keyFor("aes-128-gcm");
  auto wire = std::make_shared<RecordingWriter>();
  Writer writer(wire, key);
  writer.SetSaltGenerator(NewPrefixSaltGenerator({22, 3, 1}));
  ASSERT_FALSE(writer.Write(AsBytes("hi")).err);
  std::vector<uint8_t> all = wire->All();
  // The salt travels unencrypted at the front of the stream, so the prefix can be read straight
  // from the recorded bytes.
  EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.begin() + 3), (std::vector<uint8_t>{22, 3, 1}));
  // The reader derives its cipher from the salt as received, prefix included, so the stream still
  // opens.
  EXPECT_EQ(chunksOf(all, key).size(), 1u);
}

// The delayed flush and the caller's first write may meet; whichever wins, the
// server must see the address first and then the data, once each.
TEST(StreamWriter, DelayedFlushRacingTheFirstWriteKeepsOrder) {
  EncryptionKeyPtr key = keyFor("aes-128-gcm");
  const std::vector<uint8_t> address = {1, 192, 0, 2, 1, 1, 187};
  const std::vector<uint8_t> data = pattern(20000);
  // Which thread wins differs from run to run, so the race is repeated with a fresh writer each
  // time.
  for (int round = 0; round < 100; ++round) {
    auto wire = std::make_shared<RecordingWriter>();
    Writer writer(wire, key);
    ASSERT_FALSE(writer.LazyWrite(address).err);
    std::thread flusher([&] { writer.Flush(); });
    ASSERT_FALSE(writer.Write(data).err);
    flusher.join();
    std::vector<uint8_t> received;
    // Only the joined bytes are compared. If the flush wins, the address is a chunk of its own; if
    // the write wins, it shares the first chunk with data, and both are correct.
    for (const auto& chunk : chunksOf(wire->All(), key)) {
      received.insert(received.end(), chunk.begin(), chunk.end());
    }
    std::vector<uint8_t> expected = address;
    expected.insert(expected.end(), data.begin(), data.end());
    ASSERT_EQ(received, expected) << "round " << round;
  }
}

// Builds a server-to-client stream by hand, to shape its chunks freely.
class HandMadeStream {
 public:
  explicit HandMadeStream(EncryptionKeyPtr key) : key_(std::move(key)) {
    // A fixed salt is enough here, because the reader takes whatever salt the stream starts with.
    // It must have the length the cipher asks for, or the reader would look for the first chunk in
    // the wrong place.
    salt_.assign(key_->SaltSize(), 9);
    aead_.emplace(std::move(key_->NewAEAD(salt_)).value());
    bytes_ = salt_;
  }
  // Appends one chunk: the length in two bytes, high byte first, then the payload. `length_bits`
  // is merged into the high byte, so 3 bytes with 0xC000 give the length bytes C0 03. An empty
  // payload still adds a block, made of the tag alone.
  void Chunk(ConstBytes payload, uint16_t length_bits = 0) {
    std::vector<uint8_t> len = {static_cast<uint8_t>((payload.size() >> 8) | length_bits >> 8),
                                static_cast<uint8_t>(payload.size())};
    seal(len);
    seal(std::vector<uint8_t>(payload.begin(), payload.end()));
  }
  std::vector<uint8_t> Bytes() const { return bytes_; }

 private:
  // Seals one block in place, with room for the tag added behind the plaintext. The nonce moves on
  // after each block, so a chunk uses two, and blocks must be sealed in the order they are sent or
  // the reader's counter will not match.
  void seal(std::vector<uint8_t> block) {
    block.resize(block.size() + Aead::kTagSize);
    EXPECT_FALSE(aead_->Seal(nonce_, block));
    increment(nonce_);
    bytes_.insert(bytes_.end(), block.begin(), block.end());
  }
  EncryptionKeyPtr key_;
  std::vector<uint8_t> salt_;
  // Optional because the cipher can only be made once the salt has been filled in, in the
  // constructor's body.
  std::optional<Aead> aead_;
  Nonce nonce_{};
  std::vector<uint8_t> bytes_;
};

TEST(StreamReader, IgnoresTheTwoHighestBitsOfTheLength) {
  EncryptionKeyPtr key = keyFor("aes-128-gcm");
  HandMadeStream server(key);
  // Read as a plain 16-bit number this length would be 49155, and the reader would wait for bytes
  // that never come.
  server.Chunk(AsBytes("abc"), 0xC000);
  auto chunks = chunksOf(server.Bytes(), key);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST(StreamReader, EndBetweenChunksIsCleanAndInsideAChunkIsUnexpected) {
  EncryptionKeyPtr key = keyFor("aes-128-gcm");
  HandMadeStream server(key);
  server.Chunk(AsBytes("first"));
  server.Chunk(AsBytes("second"));
  std::vector<uint8_t> whole = server.Bytes();
  // Salt, sealed length, 5 bytes of "first" and its tag: 55 bytes, the boundary between the two
  // chunks.
  const size_t salt_and_first = 16 + 18 + 5 + 16;
  struct Case {
    size_t cut;
    Error want;
  };
  const Case cases[] = {
      {0, kEndOfStream},                         // nothing at all
      {5, kUnexpectedEOF},                       // inside the salt
      {salt_and_first, kEndOfStream},            // right after a whole chunk
      {salt_and_first + 10, kUnexpectedEOF},     // inside a length block
      {salt_and_first + 18 + 3, kUnexpectedEOF}  // inside a payload
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + c.cut);
    std::shared_ptr<ReadConverter> reader = NewReader(std::make_shared<MemoryReader>(cut), key);
    std::vector<uint8_t> buf(100);
    IoResult r = reader->Read(buf);
    // From byte 55 on, the first Read succeeds with "first", and the outcome of the cut only shows
    // in the second one.
    if (c.cut >= salt_and_first) {
      ASSERT_FALSE(r.err) << "the first chunk is whole";
      r = reader->Read(buf);
    }
    EXPECT_EQ(r.err, c.want) << r.err.Message();
  }
}

TEST(StreamReader, WrongKeyFailsWithTheDecryptErrorAndKeepsFailing) {
  EncryptionKeyPtr key = keyFor("aes-128-gcm", "right");
  HandMadeStream server(key);
  server.Chunk(AsBytes("one"));
  server.Chunk(AsBytes("two"));
  std::shared_ptr<ReadConverter> reader =
      NewReader(std::make_shared<MemoryReader>(server.Bytes()), keyFor("aes-128-gcm", "wrong"));
  std::vector<uint8_t> buf(100);
  IoResult r = reader->Read(buf);
  EXPECT_EQ(r.err.Message(),
            "failed to read payload size: failed to decrypt: message authentication failed");
  // A whole second chunk is still waiting in the stream, but after a failed decryption the reader
  // must not go on to deliver anything.
  r = reader->Read(buf);
  EXPECT_TRUE(r.err);
}

TEST(StreamReader, EachReadReturnsDataOfOneChunk) {
  EncryptionKeyPtr key = keyFor("aes-128-gcm");
  HandMadeStream server(key);
  server.Chunk(AsBytes("abcdef"));
  server.Chunk(AsBytes("gh"));
  std::shared_ptr<ReadConverter> reader =
      NewReader(std::make_shared<MemoryReader>(server.Bytes()), key);
  std::vector<uint8_t> buf(4);
  std::string got;
  // Six bytes through a 4-byte buffer give 4 and then 2. The second Read has room for "gh" as
  // well, but must stop at the end of its chunk.
  for (size_t want : {4, 2, 2}) {
    IoResult r = reader->Read(buf);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.n, want);
    got.append(buf.begin(), buf.begin() + r.n);
  }
  EXPECT_EQ(got, "abcdefgh");
  EXPECT_EQ(reader->Read(buf).err, kEndOfStream);
}

// Serves a byte stream in pieces of at most `piece` bytes per read, then
// `end` (the end of the stream, or a reset). As a TCP socket does, it reports a
// reset once and the end of the stream after it. It can also be asked for what
// has arrived without waiting: every third such ask finds nothing yet.
class PieceReader : public Reader {
 public:
  PieceReader(std::vector<uint8_t> data, size_t piece, Error end)
      : data_(std::move(data)), piece_(piece), end_(std::move(end)) {}
  IoResult Read(Bytes buf) override {
    // The exchange hands out the reset once and leaves the end of the stream in its place. A
    // reader that loses the first error would therefore see a clean end, which the tests can
    // notice.
    if (pos_ == data_.size()) return {0, std::exchange(end_, kEndOfStream)};
    size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

 protected:
  std::vector<uint8_t> data_;
  size_t piece_;
  Error end_;
  size_t pos_ = 0;
};

class ArrivedPieceReader final : public PieceReader, public ArrivedReader {
 public:
  using PieceReader::PieceReader;
  IoResult ReadArrived(Bytes buf) override {
    // Empty answers are given only while data is left. Once it has run out, the request goes
    // through to Read, so the end or reset can also be found by a read that never waits.
    if (++asks_ % 3 == 0 && pos_ < data_.size()) return {};
    return Read(buf);
  }

 private:
  int asks_ = 0;
};

TEST(StreamReader, ChunksComeBackWholeHoweverTheStreamIsCutAndWhateverEndsIt) {
  EncryptionKeyPtr key = keyFor("chacha20-ietf-poly1305");
  const Error reset = Error::New("read: connection reset by peer");
  // In the second shape the salt and first length block come first. Behind them are 16399 bytes of
  // sealed payload, two whole chunks of 16417 and one of 16303, together 65536.
  const std::vector<std::vector<size_t>> shapes = {
      // More than one read-ahead buffer's worth, so that reads fill all their room.
      {16383, 1, 0, 5000, 16383, 16383, 3, 16383, 16383, 9},
      // After the salt and the first length block, exactly one read-ahead
      // buffer (64 KiB) of whole chunks: a full read ends on a chunk boundary.
      {16383, 16383, 16383, 16269},
  };
  for (const auto& shape : shapes) {
    HandMadeStream server(key);
    std::vector<std::vector<uint8_t>> sent;
    for (size_t size : shape) {
      // The index as seed makes neighbouring chunks differ even when they have the same length.
      sent.push_back(pattern(size, static_cast<uint8_t>(sent.size())));
      server.Chunk(sent.back());
    }
    const std::vector<uint8_t> whole = server.Bytes();
    // A sealed length block is 18 bytes, so 17 always leaves it one short and 18 fits it exactly.
    // The others go from single bytes to the whole stream in one read.
    for (size_t piece :
         {size_t{1}, size_t{17}, size_t{18}, size_t{4096}, size_t{65536}, whole.size()}) {
      for (bool arrived : {false, true}) {
        for (const Error& end : {kEndOfStream, reset}) {
          SCOPED_TRACE(testing::Message()
                       << shape.size() << " chunks, piece " << piece
                       << (arrived ? ", can read arrived" : "") << ", ends with " << end.Message());
          std::shared_ptr<Reader> conn =
              arrived
                  ? std::shared_ptr<Reader>(std::make_shared<ArrivedPieceReader>(whole, piece, end))
                  : std::make_shared<PieceReader>(whole, piece, end);
          ChunkReader reader(conn, key);
          // Each read chunk is followed by those already read ahead, taken
          // without reading the connection.
          auto payload = sent.begin();
          while (payload != sent.end()) {
            Result<ConstBytes> chunk = reader.ReadChunk();
            ASSERT_TRUE(chunk) << chunk.error().Message();
            ASSERT_EQ(std::vector<uint8_t>(chunk->begin(), chunk->end()), *payload++);
            // Empty chunks count as chunks and come back with a value; nullopt alone ends the
            // loop. An end or reset already seen behind the last chunk must not appear here, but
            // wait for the next ReadChunk.
            while (std::optional<Result<ConstBytes>> ahead = reader.ReadBufferedChunk()) {
              ASSERT_TRUE(*ahead) << ahead->error().Message();
              // Stops before the iterator is dereferenced if the reader hands out more chunks than
              // were sent.
              ASSERT_NE(payload, sent.end());
              ASSERT_EQ(std::vector<uint8_t>((*ahead)->begin(), (*ahead)->end()), *payload++);
            }
          }
          Result<ConstBytes> after = reader.ReadChunk();
          ASSERT_FALSE(after);
          // The end between chunks comes back bare. A reset there is met while reading the next
          // length, so it carries that step's prefix.
          EXPECT_EQ(after.error().Message(), end == kEndOfStream
                                                 ? end.Message()
                                                 : "failed to read payload size: " + end.Message());
        }
      }
    }
  }
}

// Records each gathered write as its pieces. It can first borrow a buffer
// from the stream pool and scribble on it, as another stream would that gets
// a buffer given back too early.
class GatherRecorder final : public korvel::Writer, public GatherWriter {
 public:
  // Goes through WriteGather as a single piece, so both kinds of write are recorded in one form
  // and both scribble.
  IoResult Write(ConstBytes buf) override { return WriteGather(std::span(&buf, 1)); }
  IoResult WriteGather(std::span<const ConstBytes> pieces) override {
    // This has to happen before the pieces are copied. If the reader had already returned the
    // buffer they point into, the pool could hand out that same buffer here, and the copies would
    // then show 0xEE in place of the payload.
    if (scribble) {
      Pool::Buffer other = StreamPool().Get();
      std::fill(other.begin(), other.end(), uint8_t{0xEE});
      StreamPool().Put(std::move(other));
    }
    size_t n = 0;
    auto& gather = gathers.emplace_back();
    for (ConstBytes piece : pieces) {
      gather.emplace_back(piece.begin(), piece.end());
      n += piece.size();
    }
    return {n, Error()};
  }
  std::vector<uint8_t> All() const {
    std::vector<uint8_t> all;
    for (const auto& gather : gathers) {
      for (const auto& piece : gather) all.insert(all.end(), piece.begin(), piece.end());
    }
    return all;
  }
  std::vector<std::vector<std::vector<uint8_t>>> gathers;
  bool scribble = false;
};

TEST(StreamReader, WriteToHandsTheChunksReadAheadOverTogether) {
  EncryptionKeyPtr key = keyFor("chacha20-ietf-poly1305");
  HandMadeStream server(key);
  std::vector<uint8_t> sent;
  for (size_t i = 0; i < 40; ++i) {
    // Each fifth chunk is empty. The others have 1000 to 15999 bytes, below the limit of one
    // chunk; i = 16 gives 15632 % 15000 + 1000 = 1632.
    std::vector<uint8_t> payload = pattern(i % 5 == 4 ? 0 : 1000 + i * 977 % 15000, uint8_t(i));
    server.Chunk(payload);
    sent.insert(sent.end(), payload.begin(), payload.end());
  }
  std::shared_ptr<ReadConverter> reader =
      NewReader(std::make_shared<PieceReader>(server.Bytes(), 65536, kEndOfStream), key);
  GatherRecorder out;
  IoResult copied = reader->WriteTo(out);
  ASSERT_FALSE(copied.err) << copied.err.Message();
  EXPECT_EQ(copied.n, sent.size());
  EXPECT_EQ(out.All(), sent);
  size_t most = 0;
  for (const auto& gather : out.gathers) {
    most = std::max(most, gather.size());
    // An empty chunk must be skipped, not passed on as an empty piece.
    for (const auto& piece : gather) EXPECT_FALSE(piece.empty());
  }
  EXPECT_GT(most, 1u) << "chunks read ahead together are written together";
}

TEST(StreamReader, ChunkThatFailsBehindGatheredOnesEndsTheCopyAfterThem) {
  EncryptionKeyPtr key = keyFor("aes-256-gcm");
  HandMadeStream server(key);
  for (uint8_t i = 0; i < 3; ++i) server.Chunk(pattern(100, i));
  std::vector<uint8_t> wire = server.Bytes();
  // The salt ends at 32 and the two whole chunks at 300. The third length block ends at 318, so
  // byte 323 is in the sealed payload: the length still opens and only the payload fails.
  wire[32 + 2 * (18 + 116) + 18 + 5] ^= 1;  // inside the third payload
  std::shared_ptr<ReadConverter> reader =
      NewReader(std::make_shared<PieceReader>(wire, wire.size(), kEndOfStream), key);
  GatherRecorder out;
  out.scribble = true;  // the gathered chunks' buffer must still be this reader's
  IoResult copied = reader->WriteTo(out);
  // No "failed to read payload size" in front, which shows that the third length was accepted and
  // the payload was what failed.
  EXPECT_EQ(copied.err.Message(), "failed to decrypt: message authentication failed");
  // The two good chunks must be written and counted before the error is reported, though all three
  // were read ahead together.
  EXPECT_EQ(copied.n, 200u);
  std::vector<uint8_t> want = pattern(100, 0);
  std::vector<uint8_t> second = pattern(100, 1);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(out.All(), want);
}

TEST(StreamReader, ResetInsideAChunkIsReportedAsIs) {
  EncryptionKeyPtr key = keyFor("aes-256-gcm");
  HandMadeStream server(key);
  server.Chunk(pattern(100));
  std::vector<uint8_t> cut = server.Bytes();
  // The sealed payload is 116 bytes, and 106 of them remain. The length opens, and the reset
  // arrives while the reader waits for the last ten.
  cut.resize(cut.size() - 10);
  const Error reset = Error::New("read: connection reset by peer");
  for (bool arrived : {false, true}) {
    SCOPED_TRACE(arrived);
    std::shared_ptr<Reader> conn =
        arrived ? std::shared_ptr<Reader>(std::make_shared<ArrivedPieceReader>(cut, 64, reset))
                : std::make_shared<PieceReader>(cut, 64, reset);
    ChunkReader reader(conn, key);
    Result<ConstBytes> chunk = reader.ReadChunk();
    ASSERT_FALSE(chunk);
    // Inside a chunk the connection's own error is passed through, without a prefix and without
    // being turned into kUnexpectedEOF.
    EXPECT_EQ(chunk.error(), reset);
  }
}

// Plays the stack's side of pushes by the rules of PushSource: the test hands
// a message over by a push only while the writer's thread waits in Read, Read
// does not return during a push, and after a push that left work it returns
// nothing once.
class PushingSource final : public Reader, public PushSource {
 public:
  void SetPushSink(PushSink* sink) override {
    std::unique_lock lock(mu_);
    // Push uses the sink without holding the lock, so a sink may only be replaced or cleared once
    // no push is running.
    cv_.wait(lock, [&] { return !pushing_; });
    sink_ = sink;
    cv_.notify_all();
  }
  // The order of the checks matters: a running push is waited out, then work it left is announced
  // by an empty result, and only then come queued messages and the end. A queued message is handed
  // over whole, so it must fit into `buf`.
  IoResult Read(Bytes buf) override {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !pushing_; });
      // Clearing the flag makes the empty result happen once per unfinished push. It sends the
      // writer's thread back to finish the tail before it can take newer data.
      if (std::exchange(consumer_wanted_, false)) return {0, Error()};
      if (!queued_.empty()) {
        std::vector<uint8_t> front = std::move(queued_.front());
        queued_.erase(queued_.begin());
        std::memcpy(buf.data(), front.data(), front.size());
        return {front.size(), Error()};
      }
      if (ended_) return {0, kEndOfStream};
      // Set under the lock just before the wait, so Push can only start while this thread really
      // is waiting. The loop checks everything again after each wake-up, so a wake-up without
      // cause does no harm.
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(lock);
      waiting_ = false;
    }
  }
  // Waits for the writer's thread to wait in Read with a sink set, then pushes
  // `msg` from this thread; the sink's answer.
  bool Push(const std::vector<uint8_t>& msg) {
    PushSink* sink;
    {
      std::unique_lock lock(mu_);
      // The last condition holds a new push back until the writer's thread has collected the empty
      // result of an unfinished one; otherwise newer bytes could pass the old tail.
      cv_.wait(lock, [&] { return waiting_ && sink_ != nullptr && !consumer_wanted_; });
      sink = sink_;
      // From here `pushing_` does the work of the lock: Read and SetPushSink wait for it, while
      // the sink is called with the mutex free.
      pushing_ = true;
    }
    Bytes area = sink->PushArea();
    EXPECT_LE(msg.size(), area.size());
    std::memcpy(area.data(), msg.data(), msg.size());
    // False means that something is left for the writer's thread, either the rest of the bytes or
    // an error to report.
    bool done = sink->Push(msg.size());
    std::lock_guard lock(mu_);
    pushing_ = false;
    consumer_wanted_ = !done;
    cv_.notify_all();
    return done;
  }
  // For the writer's own Read. Like data that wakes the reader, it ends the
  // wait: the next push waits for the reader to come back.
  void Queue(std::vector<uint8_t> msg) {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(msg));
    // The reader's thread may not have woken yet. Without this line a Push right after Queue would
    // still see it as waiting and overtake the queued message.
    waiting_ = false;
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    // Messages still queued are delivered first, because Read looks at the queue before this flag.
    ended_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  PushSink* sink_ = nullptr;
  bool waiting_ = false;
  bool pushing_ = false;
  bool consumer_wanted_ = false;
  bool ended_ = false;
  std::vector<std::vector<uint8_t>> queued_;
};

// A real loopback TCP connection: the writer's end, optionally with a small
// send buffer so that a write that never waits soon takes only part, and the
// peer's end.
struct LoopbackPair {
  std::shared_ptr<transport::TCPConn> client;
  std::shared_ptr<transport::TCPConn> server;
};

LoopbackPair loopbackPair(int sendBuffer = 0) {
  // Port 0 lets the system choose a free port, which is then read back from the listener for the
  // dial.
  auto listener = platform::TcpListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(listener.ok());
  // Dialling before Accept on one thread works because the system completes the connection while
  // it is queued at the listener.
  auto client =
      platform::TcpSocket::Dial(Context::Background(), (*listener)->LocalEndpoint().String());
  EXPECT_TRUE(client.ok());
  auto server = (*listener)->Accept();
  EXPECT_TRUE(server.ok());
  if (sendBuffer > 0) {
    EXPECT_FALSE((*client)->SetIntOption(SOL_SOCKET, SO_SNDBUF, sendBuffer));
  }
  return {std::make_shared<transport::TCPConn>(std::move(*client)),
          std::make_shared<transport::TCPConn>(std::move(*server))};
}

// Runs ReadFrom on a thread of its own.
struct ReadFromTask {
  // Declared before `thread` on purpose: members are built in this order, and the new thread may
  // assign the result at once. It may only be read after Join. The thread keeps pointers to this
  // object, the writer and the source, so they must outlive it.
  IoResult result;
  std::thread thread;
  ReadFromTask(Writer& writer, Reader& src)
      : thread([this, &writer, &src] { result = writer.ReadFrom(src); }) {}
  IoResult Join() {
    thread.join();
    return result;
  }
};

TEST(StreamWriterPush, PushedAndReadMessagesArriveInOrderAndAreCounted) {
  EncryptionKeyPtr key = keyFor("chacha20-ietf-poly1305");
  LoopbackPair pair = loopbackPair();
  Writer writer(pair.client, key);
  PushingSource source;
  std::vector<uint8_t> sent;
  source.Queue(pattern(100, 1));  // the first read goes the usual way
  ReadFromTask task(writer, source);
  for (uint8_t i = 2; i < 40; ++i) {
    std::vector<uint8_t> msg = pattern(i * 50, i);
    if (i % 5 == 0) {
      // A queued message ends the current wait, so the Push in the next round blocks until the
      // writer's thread has taken it and come back to Read. That keeps the two paths in order.
      source.Queue(msg);
    } else {
      EXPECT_TRUE(source.Push(msg)) << "a socket with room takes a small push whole";
    }
    sent.insert(sent.end(), msg.begin(), msg.end());
  }
  source.End();
  IoResult r = task.Join();
  ASSERT_FALSE(r.err) << r.err.Message();
  // The first 100 bytes were queued before the loop and are not part of `sent`.
  EXPECT_EQ(r.n, 100 + sent.size());
  // Gives the peer an end of the stream; without it WriteTo below would go on waiting for another
  // chunk. The peer starts reading only now, so until here the socket buffers had to hold about 39
  // KB of payload.
  pair.client->CloseWrite();

  std::shared_ptr<ReadConverter> reader = NewReader(pair.server, key);
  RecordingWriter out;
  IoResult copied = reader->WriteTo(out);
  ASSERT_FALSE(copied.err) << copied.err.Message();
  std::vector<uint8_t> expected = pattern(100, 1);
  expected.insert(expected.end(), sent.begin(), sent.end());
  EXPECT_EQ(out.All(), expected);
}

TEST(StreamWriterPush, PushTheSocketTakesOnlyInPartIsFinishedByTheWritersThread) {
  EncryptionKeyPtr key = keyFor("aes-256-gcm");
  LoopbackPair pair = loopbackPair(4096);
  Writer writer(pair.client, key);
  PushingSource source;
  std::vector<uint8_t> sent = pattern(10, 1);
  source.Queue(sent);
  ReadFromTask task(writer, source);
  // The peer does not read, so the buffers fill and a push comes back
  // unfinished; the messages after it must queue behind its tail.
  int unfinished = 0;
  // The limit of 4000 pushes, 16 MB in total, keeps the test from running on if the buffers never
  // fill.
  for (int i = 0; i < 4000 && unfinished == 0; ++i) {
    std::vector<uint8_t> msg = pattern(4000, static_cast<uint8_t>(i));
    if (!source.Push(msg)) ++unfinished;
    // The unfinished message counts as sent too: the sink has taken all of it, and its tail
    // follows from the writer's thread.
    sent.insert(sent.end(), msg.begin(), msg.end());
  }
  ASSERT_EQ(unfinished, 1) << "the loopback buffers never filled";
  std::vector<uint8_t> last = pattern(3000, 99);
  // Queued behind the unfinished push, so Read first returns nothing, the tail goes out, and only
  // then is this message taken.
  source.Queue(last);
  sent.insert(sent.end(), last.begin(), last.end());
  source.End();

  std::shared_ptr<ReadConverter> reader = NewReader(pair.server, key);
  RecordingWriter out;
  // The peer must start reading before the Join below, since the writer's thread cannot finish the
  // tail while the socket is full.
  std::thread drain([&] { reader->WriteTo(out); });
  IoResult r = task.Join();
  // Only after ReadFrom has ended may the sending side be closed, and only that close lets the
  // draining thread finish. `out` is read after both.
  pair.client->CloseWrite();
  drain.join();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.n, sent.size());
  EXPECT_EQ(out.All(), sent);
}

TEST(StreamWriterPush, FailedPushEndsReadFromWithTheWriteError) {
  EncryptionKeyPtr key = keyFor("chacha20-ietf-poly1305");
  LoopbackPair pair = loopbackPair();
  Writer writer(pair.client, key);
  PushingSource source;
  source.Queue(pattern(10));
  ReadFromTask task(writer, source);
  // A push that works comes first, to show that the failure below is due to the closed connection
  // and not to the setup.
  EXPECT_TRUE(source.Push(pattern(10)));
  pair.client->Close();
  EXPECT_FALSE(source.Push(pattern(10)));
  // End is never called: after the failed push, the empty result of Read is enough for ReadFrom to
  // find the stored error and return.
  IoResult r = task.Join();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Is(kNetClosed)) << r.err.Message();
  // One queued and two pushed messages of 10 bytes. The failed one counts as well, because its
  // bytes were taken from the source.
  EXPECT_EQ(r.n, 30u);
}

}  // namespace
}  // namespace korvel::shadowsocks
