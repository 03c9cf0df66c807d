#include "transport/shadowsocks/stream_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "transport/shadowsocks/buffer_pools.h"

namespace korvel::shadowsocks {

ChunkReader::ChunkReader(std::shared_ptr<Reader> conn, EncryptionKeyPtr key)
    : conn_(std::move(conn)),
      arrived_(dynamic_cast<ArrivedReader*>(conn_.get())),
      key_(std::move(key)),
      buffer_(StreamPool().MakeLazySlice()) {}

Error ChunkReader::init() {
  if (aead_) return Error();
  Result<Bytes> salt = take(key_->SaltSize());
  if (!salt) {
    const Error& err = salt.error();
    if (err.Is(kEndOfStream) || err.Is(kUnexpectedEOF)) return err;
    return Wrapf(err, "failed to read salt");
  }
  Result<Aead> aead = key_->NewAEAD(*salt);
  if (!aead) return Wrapf(aead.error(), "failed to create AEAD");
  aead_.emplace(std::move(*aead));
  counter_.fill(0);
  return Error();
}

Result<ConstBytes> ChunkReader::ReadChunk() {
  if (Error err = init()) return err;
  if (!size_) {
    settle();
    if (Error err = openSize()) return err;
  }
  Result<ConstBytes> payload = openPayload();
  if (!payload) release();
  return payload;
}

std::optional<Result<ConstBytes>> ChunkReader::ReadBufferedChunk() {
  if (!aead_ || !buffer_.Held()) return std::nullopt;
  const size_t tag = key_->TagSize();
  if (!size_) {
    if (unread() < kLengthFieldSize + tag) return std::nullopt;
    if (Error err = openSize()) return Result<ConstBytes>(err);
  }
  if (unread() < *size_ + tag) return std::nullopt;
  // A failure keeps the buffer: the chunks returned before still point into it.
  return openPayload();
}

Error ChunkReader::openSize() {
  Result<Bytes> block = openBlock(kLengthFieldSize + key_->TagSize());
  if (!block) {
    const Error& err = block.error();
    if (err.Is(kEndOfStream) || err.Is(kUnexpectedEOF)) return err;
    return Wrapf(err, "failed to read payload size");
  }
  size_ = (size_t{(*block)[0]} << 8 | (*block)[1]) & kPayloadSizeMask;
  return Error();
}

Result<ConstBytes> ChunkReader::openPayload() {
  const size_t size = *size_;
  size_.reset();
  Result<Bytes> payload = openBlock(size + key_->TagSize());
  if (!payload) {
    if (payload.error().Is(kEndOfStream)) return kUnexpectedEOF;
    return payload.error();
  }
  return ConstBytes(payload->first(size));
}

Result<Bytes> ChunkReader::openBlock(size_t size) {
  Result<Bytes> block = take(size);
  if (!block) return block;
  Error err = aead_->Open(counter_, *block);
  increment(counter_);
  if (err) return Wrapf(err, "failed to decrypt");
  return block;
}

Result<Bytes> ChunkReader::take(size_t size) {
  if (Error err = fill(size)) return err;
  Bytes taken = held_.subspan(begin_, size);
  begin_ += size;
  return taken;
}

Error ChunkReader::fill(size_t need) {
  while (end_ - begin_ < need) {
    if (deferred_) {
      Error err = std::exchange(deferred_, Error());
      if (err.Is(kEndOfStream) && end_ > begin_) return kUnexpectedEOF;
      return err;
    }
    IoResult r = readMore();
    if (r.err) deferred_ = r.err;
  }
  return Error();
}

IoResult ChunkReader::readMore() {
  if (!buffer_.Held()) {
    // Nothing unread: wait for the server in a small buffer of our own, so
    // that a stream with nothing to say holds no pool buffer while it waits.
    // It takes more than asked for, so that a short message (a keystroke, a
    // small reply) comes in with one read, length block and payload together.
    uint8_t first[kFirstReadSize];
    static_assert(sizeof first >= kMaxSaltSize);
    IoResult r = conn_->Read(Bytes(first, sizeof first));
    if (r.n > 0) {
      held_ = buffer_.Acquire();
      std::memcpy(held_.data(), first, r.n);
      begin_ = 0;
      end_ = r.n;
    }
    last_read_full_ = false;
    return r;
  }
  // Less than one block is unread here: move it to the front, then read as
  // much as has arrived into all the room behind it.
  if (begin_ > 0) {
    std::memmove(held_.data(), held_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  Bytes room = held_.subspan(end_);
  IoResult r = conn_->Read(room);
  end_ += r.n;
  last_read_full_ = r.n == room.size();
  return r;
}

void ChunkReader::settle() {
  if (!buffer_.Held() || end_ > begin_) return;
  begin_ = end_ = 0;
  // A read that filled all its room suggests more is waiting: take it now
  // rather than give the buffer back and borrow it again at once.
  if (arrived_ != nullptr && last_read_full_ && !deferred_) {
    IoResult r = arrived_->ReadArrived(held_);
    end_ = r.n;
    last_read_full_ = r.n == held_.size();
    if (r.err) deferred_ = r.err;
    if (end_ > 0) return;
  }
  release();
}

void ChunkReader::release() {
  buffer_.Release();
  held_ = Bytes();
  begin_ = end_ = 0;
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
  auto* gather = dynamic_cast<GatherWriter*>(&dst);
  size_t total = 0;
  for (;;) {
    if (Error err = fillLeftover()) {
      if (err.Is(kEndOfStream)) return {total, Error()};
      return {total, err};
    }
    IoResult w;
    if (gather != nullptr) {
      w = writeGathered(*gather);
    } else {
      w = dst.Write(leftover_);
      leftover_ = leftover_.subspan(std::min(w.n, leftover_.size()));
    }
    total += w.n;
    if (w.err) return {total, w.err};
    if (!leftover_.empty()) return {total, Error::New("short write")};
  }
}

IoResult ReadConverter::writeGathered(GatherWriter& dst) {
  std::array<ConstBytes, kMaxGathered> pieces;
  size_t count = 0;
  size_t bytes = 0;
  Error failed;  // a chunk behind the gathered ones that could not be opened
  pieces[count++] = leftover_;
  bytes += leftover_.size();
  while (count < pieces.size() && bytes < kGatherBytes) {
    std::optional<Result<ConstBytes>> next = cr_.ReadBufferedChunk();
    if (!next) break;
    if (!*next) {
      failed = next->error();
      break;
    }
    if ((*next)->empty()) continue;
    pieces[count++] = **next;
    bytes += (*next)->size();
  }
  IoResult w = dst.WriteGather(std::span(pieces).first(count));
  // Only whole pieces can be kept for later: the gathered chunks other than the
  // first are gone from the reader once opened.
  if (w.n == bytes) {
    leftover_ = {};
  } else if (!w.err) {
    w.err = Error::New("short write");
  }
  if (!w.err && failed) w.err = failed;
  return w;
}

std::shared_ptr<ReadConverter> NewReader(std::shared_ptr<Reader> conn, EncryptionKeyPtr key) {
  return std::make_shared<ReadConverter>(ChunkReader(std::move(conn), std::move(key)));
}

}  // namespace korvel::shadowsocks
