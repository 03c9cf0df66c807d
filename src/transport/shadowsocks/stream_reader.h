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
// time into a buffer borrowed from the stream pool.
class ChunkReader {
 public:
  ChunkReader(std::shared_ptr<Reader> conn, EncryptionKeyPtr key);

  // The next chunk's payload. It stays valid until the next call. The end of the
  // stream between chunks is kEndOfStream; an end inside a chunk is kUnexpectedEOF.
  Result<ConstBytes> ReadChunk();

 private:
  Error init();
  // Reads one sealed block and opens it in place.
  Error readMessage(Bytes block);

  std::shared_ptr<Reader> conn_;
  EncryptionKeyPtr key_;
  std::optional<Aead> aead_;
  Nonce counter_{};
  std::array<uint8_t, 2 + Aead::kTagSize> payload_size_buf_{};
  LazySlice payload_;
};

// Hands out the chunks of a ChunkReader as a byte stream. Each Read returns data
// from one chunk only; WriteTo passes every chunk straight to the destination.
class ReadConverter final : public Reader, public WriterTo {
 public:
  explicit ReadConverter(ChunkReader reader) : cr_(std::move(reader)) {}

  IoResult Read(Bytes buf) override;
  IoResult WriteTo(korvel::Writer& dst) override;

 private:
  Error fillLeftover();

  ChunkReader cr_;
  ConstBytes leftover_;
};

std::shared_ptr<ReadConverter> NewReader(std::shared_ptr<Reader> conn, EncryptionKeyPtr key);

}  // namespace korvel::shadowsocks
