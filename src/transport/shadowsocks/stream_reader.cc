#include "transport/shadowsocks/stream_reader.h"

#include <algorithm>
#include <cstring>

#include "transport/shadowsocks/buffer_pools.h"

namespace korvel::shadowsocks {

ChunkReader::ChunkReader(std::shared_ptr<Reader> conn, EncryptionKeyPtr key)
    : conn_(std::move(conn)), key_(std::move(key)), payload_(StreamPool().MakeLazySlice()) {}

Error ChunkReader::init() {
  if (aead_) return Error();
  const size_t salt_size = key_->SaltSize();
  uint8_t salt[kMaxSaltSize];
  IoResult r = ReadFull(*conn_, Bytes(salt, salt_size));
  if (r.err) {
    if (r.err.Is(kEndOfStream) || r.err.Is(kUnexpectedEOF)) return r.err;
    return Wrapf(r.err, "failed to read salt");
  }
  Result<Aead> aead = key_->NewAEAD(ConstBytes(salt, salt_size));
  if (!aead) return Wrapf(aead.error(), "failed to create AEAD");
  aead_.emplace(std::move(*aead));
  counter_.fill(0);
  return Error();
}

Error ChunkReader::readMessage(Bytes block) {
  IoResult r = ReadFull(*conn_, block);
  if (r.err) return r.err;
  Error err = aead_->Open(counter_, block);
  increment(counter_);
  if (err) return Wrapf(err, "failed to decrypt");
  return Error();
}

Result<ConstBytes> ChunkReader::ReadChunk() {
  if (Error err = init()) return err;
  payload_.Release();

  const size_t tag = key_->TagSize();
  Bytes size_block(payload_size_buf_.data(), kLengthFieldSize + tag);
  if (Error err = readMessage(size_block)) {
    if (err.Is(kEndOfStream) || err.Is(kUnexpectedEOF)) return err;
    return Wrapf(err, "failed to read payload size");
  }
  const size_t size = (size_t{size_block[0]} << 8 | size_block[1]) & kPayloadSizeMask;

  Bytes buf = payload_.Acquire();
  if (buf.size() < size + tag) {
    payload_.Release();
    return kShortBuffer;
  }
  if (Error err = readMessage(buf.first(size + tag))) {
    payload_.Release();
    if (err.Is(kEndOfStream)) return kUnexpectedEOF;
    return err;
  }
  return ConstBytes(buf.first(size));
}

Error ReadConverter::fillLeftover() {
  // A chunk may legally carry no payload; skip it rather than report an empty read.
  while (leftover_.empty()) {
    Result<ConstBytes> chunk = cr_.ReadChunk();
    if (!chunk) return chunk.error();
    leftover_ = *chunk;
  }
  return Error();
}

IoResult ReadConverter::Read(Bytes buf) {
  if (buf.empty()) return {0, Error()};
  if (Error err = fillLeftover()) return {0, err};
  size_t n = std::min(buf.size(), leftover_.size());
  std::memcpy(buf.data(), leftover_.data(), n);
  leftover_ = leftover_.subspan(n);
  return {n, Error()};
}

IoResult ReadConverter::WriteTo(korvel::Writer& dst) {
  size_t total = 0;
  for (;;) {
    if (Error err = fillLeftover()) {
      if (err.Is(kEndOfStream)) return {total, Error()};
      return {total, err};
    }
    IoResult w = dst.Write(leftover_);
    leftover_ = leftover_.subspan(w.n);
    total += w.n;
    if (w.err) return {total, w.err};
    if (!leftover_.empty()) return {total, Error::New("short write")};
  }
}

std::shared_ptr<ReadConverter> NewReader(std::shared_ptr<Reader> conn, EncryptionKeyPtr key) {
  return std::make_shared<ReadConverter>(ChunkReader(std::move(conn), std::move(key)));
}

}  // namespace korvel::shadowsocks
