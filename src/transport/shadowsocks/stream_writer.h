#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "transport/shadowsocks/aead.h"
#include "transport/shadowsocks/cipher.h"
#include "transport/shadowsocks/salt.h"

namespace korvel::shadowsocks {

// The encrypting side of one Shadowsocks stream. Every chunk goes out in one write
// to the connection: the sealed length and the sealed payload, preceded by the
// salt in the first chunk. Payloads are sealed in place in one per-stream buffer.
//
// The caller's writing thread and, once, the delayed-flush timer use a Writer;
// `mu_` guards the state between the two.
//
// ReadFrom lets a source that can push (the stack's TCP connections) seal and
// send small reads on the source's own thread while the caller's thread waits
// for more, when the connection takes writes that never wait.
class Writer final : public korvel::Writer, public ReaderFrom, private PushSink {
 public:
  Writer(std::shared_ptr<korvel::Writer> conn, EncryptionKeyPtr key);

  void SetSaltGenerator(SaltGeneratorPtr generator);

  // Sends the bytes at once, in chunks of at most 16383 bytes; the first chunk
  // also carries whatever LazyWrite queued.
  IoResult Write(ConstBytes data) override;
  // Queues the bytes to go out with the next chunk; sends only full chunks.
  IoResult LazyWrite(ConstBytes data);
  // Sends what LazyWrite queued, if anything.
  Error Flush();
  // Every read of `src` becomes one chunk. Counts the bytes taken from `src`.
  // A read that fills a chunk is taken for part of a bulk transfer: when
  // `src` can say what else has arrived (ArrivedScatterReader), that becomes
  // more chunks, and all of them leave in one write.
  IoResult ReadFrom(Reader& src) override;

 private:
  // Reads the caller's buffer for Write, so Write and ReadFrom share one path.
  class ByteReader final : public Reader {
   public:
    void Reset(ConstBytes data) { data_ = data; }
    IoResult Read(Bytes buf) override;

   private:
    ConstBytes data_;
  };

  // Registers the writer as `src`'s push sink for a ReadFrom, when both sides
  // can: `src` pushes and the connection writes without waiting.
  class PushRegistration {
   public:
    PushRegistration(Writer& writer, Reader& src);
    ~PushRegistration() { End(); }
    void End();

   private:
    Writer& writer_;
    PushSource* source_ = nullptr;
  };

  // A push is one chunk, small enough to be an exchange's message rather
  // than part of a bulk transfer, which is better left to the caller's thread.
  static constexpr size_t kMaxPushSize = 4096;

  Error init();
  size_t enqueue(ConstBytes data);
  // Seals the `pending_` bytes of the payload area, or, when given, `source`
  // straight into it: the chunk to send.
  Result<ConstBytes> seal(ConstBytes source = {});
  // Seals the chunk whose length field is at `chunk`: the `n` payload bytes
  // already in place behind it, or `source` sealed into that place. Returns
  // the chunk's size.
  Result<size_t> sealChunk(uint8_t* chunk, size_t n, ConstBytes source = {});
  // Seals as above and sends the chunk.
  Error flush(ConstBytes source = {});
  // Sends the `first` bytes in the payload area and what `more` has already
  // received as a batch of chunks in one write. Counts the bytes from `more`.
  IoResult sendBatch(ArrivedScatterReader& more, size_t first);
  Bytes payloadArea();

  Bytes PushArea() override;
  bool Push(size_t n) override;
  // On the caller's thread: what a push left to do.
  Error finishPush();

  std::mutex mu_;
  bool need_flush_ = false;
  std::shared_ptr<korvel::Writer> conn_;
  ImmediateWriter* const immediate_;  // conn_'s write that never waits, if it has one
  EncryptionKeyPtr key_;
  SaltGeneratorPtr salt_generator_;
  ByteReader byte_reader_;
  size_t pending_ = 0;
  std::vector<uint8_t> buf_;  // salt | length + tag | payload + tag
  std::optional<Aead> aead_;
  Nonce counter_{};
  // Push state, handed between the two threads by the source's lock.
  size_t pushed_ = 0;  // bytes taken by pushes in this ReadFrom
  ConstBytes unsent_;  // the tail of a pushed chunk
  Error push_error_;
};

}  // namespace korvel::shadowsocks
