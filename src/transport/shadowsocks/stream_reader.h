#pragma once

#include <array>
#include <memory>
#include <optional>

#include "base/io.h"
#include "base/pool.h"
#include "transport/shadowsocks/aead.h"
#include "transport/shadowsocks/cipher.h"

namespace korvel::shadowsocks {

// The decrypting side of one stream: reads the server's salt, then one chunk at a
// time. What arrives is read ahead into a buffer borrowed from the stream pool,
// so a bulk transfer takes several chunks per read of the connection; the
// buffer is given back whenever nothing is left in it and nothing else has
// arrived, so an idle stream holds none.
class ChunkReader {
 public:
  ChunkReader(std::shared_ptr<Reader> conn, EncryptionKeyPtr key);

  // The next chunk's payload. It stays valid until the next call. The end of the
  // stream between chunks is kEndOfStream; an end inside a chunk is kUnexpectedEOF.
  Result<ConstBytes> ReadChunk();

  // The next chunk's payload if the whole of it has already been read ahead,
  // without reading the connection: nullopt otherwise. What this and ReadChunk
  // returned stays valid until the next ReadChunk, so a caller can gather the
  // chunks already here and pass them on together.
  std::optional<Result<ConstBytes>> ReadBufferedChunk();

 private:
  Error init();
  Error openSize();
  Result<ConstBytes> openPayload();
  size_t unread() const { return end_ - begin_; }
  // Takes the next `size` bytes of the stream, reading until they are here.
  Result<Bytes> take(size_t size);
  // Takes one sealed block and opens it in place.
  Result<Bytes> openBlock(size_t size);
  // Makes at least `need` unread bytes wait in the buffer, in one piece.
  Error fill(size_t need);
  IoResult readMore();
  // Between chunks: with nothing unread, reads ahead what has already arrived
  // or gives the buffer back.
  void settle();
  void release();

  // The read that waits for a silent stream, in a buffer on the stack.
  static constexpr size_t kFirstReadSize = 512;

  std::shared_ptr<Reader> conn_;
  ArrivedReader* arrived_;  // conn_'s read that never waits, when it has one
  EncryptionKeyPtr key_;
  std::optional<Aead> aead_;
  Nonce counter_{};
  std::optional<size_t> size_;  // the payload size, once its length block is open
  LazySlice buffer_;
  Bytes held_;        // the borrowed buffer
  size_t begin_ = 0;  // unread bytes are held_[begin_, end_)
  size_t end_ = 0;
  bool last_read_full_ = false;  // the last read filled all the room it was given
  Error deferred_;               // a failure of the connection behind bytes not yet used
};

// Hands out the chunks of a ChunkReader as a byte stream. Each Read returns data
// from one chunk only; WriteTo passes every chunk straight to the destination,
// and to one that takes gathered writes, all the whole chunks already read
// ahead at once.
class ReadConverter final : public Reader, public WriterTo {
 public:
  explicit ReadConverter(ChunkReader reader) : cr_(std::move(reader)) {}

  IoResult Read(Bytes buf) override;
  IoResult WriteTo(korvel::Writer& dst) override;

 private:
  Error fillLeftover();
  // Writes leftover_ and the whole chunks read ahead behind it in one call.
  IoResult writeGathered(GatherWriter& dst);

  // A gathered write ends once it holds this much, or this many chunks.
  static constexpr size_t kGatherBytes = 64 * 1024;
  static constexpr size_t kMaxGathered = 8;

  ChunkReader cr_;
  ConstBytes leftover_;
};

std::shared_ptr<ReadConverter> NewReader(std::shared_ptr<Reader> conn, EncryptionKeyPtr key);

}  // namespace korvel::shadowsocks
