/*
 * Turns plain bytes into sealed chunks on a connection. Bytes reach the payload area of one buffer
 * through LazyWrite, ReadFrom's reads or a push, while Write can also seal straight from the
 * caller's memory; flush, sendBatch or Push then hands the sealed chunks on. The first LazyWrite,
 * Write or ReadFrom sets up salt, cipher and nonce counter, and a zero counter means the salt has
 * not left yet. The lock covers queued bytes until Write or ReadFrom takes over; after that the
 * calling thread works without it.
 */
#include "transport/shadowsocks/stream_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "transport/shadowsocks/buffer_pools.h"

namespace korvel::shadowsocks {

// sendBatch places chunks kMaxChunkSize apart, so a full chunk must fill its slot exactly or the
// batch would have gaps.
static_assert(kMaxChunkSize ==
              kLengthFieldSize + Aead::kTagSize + kMaxPayloadSize + Aead::kTagSize);

IoResult Writer::ByteReader::Read(Bytes buf) {
  if (data_.empty()) return {0, kEndOfStream};
  size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_ = data_.subspan(n);
  return {n, Error()};
}

// conn_ is declared before immediate_, so the cast sees the stored pointer. A null result keeps
// PushRegistration from registering a sink.
Writer::Writer(std::shared_ptr<korvel::Writer> conn, EncryptionKeyPtr key)
    : conn_(std::move(conn)),
      immediate_(dynamic_cast<ImmediateWriter*>(conn_.get())),
      key_(std::move(key)),
      salt_generator_(RandomSaltGenerator()) {}

void Writer::SetSaltGenerator(SaltGeneratorPtr generator) {
  std::lock_guard lock(mu_);
  salt_generator_ = std::move(generator);
}

// Does its setup once. A failure leaves aead_ empty, so the next call tries again; after success
// the generator is dropped and a later SetSaltGenerator has no effect.
Error Writer::init() {
  if (aead_) return Error();
  const size_t salt_size = key_->SaltSize();
  uint8_t salt[kMaxSaltSize];
  if (Error err = salt_generator_->GetSalt(Bytes(salt, salt_size))) {
    return Wrapf(err, "failed to generate salt");
  }
  Result<Aead> aead = key_->NewAEAD(ConstBytes(salt, salt_size));
  if (!aead) return Wrapf(aead.error(), "failed to create AEAD");
  aead_.emplace(std::move(*aead));
  salt_generator_.reset();
  counter_.fill(0);
  const size_t tag = key_->TagSize();
  buf_.assign(salt_size + kLengthFieldSize + tag + kMaxPayloadSize + tag, 0);
  std::memcpy(buf_.data(), salt, salt_size);
  return Error();
}

Bytes Writer::payloadArea() {
  const size_t start = key_->SaltSize() + kLengthFieldSize + key_->TagSize();
  return Bytes(buf_.data() + start, kMaxPayloadSize);
}

size_t Writer::enqueue(ConstBytes data) {
  size_t n = std::min(data.size(), kMaxPayloadSize - pending_);
  // memmove: ReadFrom's first pass reads into the far end of this same area.
  std::memmove(payloadArea().data() + pending_, data.data(), n);
  pending_ += n;
  return n;
}

// Uses two nonces per chunk, one for the length and one for the payload. The length is big-endian:
// n = 300 is stored as 1, 44. The counter moves on before the error check, so a failed Seal does
// not leave its nonce to the next one.
Result<size_t> Writer::sealChunk(uint8_t* chunk, size_t n, ConstBytes source) {
  const size_t tag = key_->TagSize();
  chunk[0] = static_cast<uint8_t>(n >> 8);
  chunk[1] = static_cast<uint8_t>(n);
  Error err = aead_->Seal(counter_, Bytes(chunk, kLengthFieldSize + tag));
  increment(counter_);
  if (err) return err;
  Bytes sealed_payload(chunk + kLengthFieldSize + tag, n + tag);
  err = source.empty() ? aead_->Seal(counter_, sealed_payload)
                       : aead_->SealTo(counter_, source, sealed_payload);
  increment(counter_);
  if (err) return err;
  return kLengthFieldSize + tag + n + tag;
}

Result<ConstBytes> Writer::seal(ConstBytes source) {
  if (!source.empty()) pending_ = source.size();
  const size_t salt_size = key_->SaltSize();
  // Has to be worked out before sealChunk moves the counter: the first chunk goes out from the
  // salt onward, later ones from behind it.
  const size_t start = isZero(counter_) ? 0 : salt_size;
  Result<size_t> size = sealChunk(buf_.data() + salt_size, pending_, source);
  if (!size) return size.error();
  pending_ = 0;
  return ConstBytes(buf_.data() + start, salt_size + *size - start);
}

Error Writer::flush(ConstBytes source) {
  // Without this check, a read that returns no bytes would go out as a chunk of length 0.
  if (source.empty() && pending_ == 0) return Error();
  Result<ConstBytes> chunk = seal(source);
  if (!chunk) return chunk.error();
  return WriteAll(*conn_, *chunk).err;
}

// Needs a full first chunk, or a gap would stay between slots 0 and 1. What has arrived is read
// straight into its payload places from slot 1 on and sealed there. With 20000 arrived bytes, slot
// 1 takes 16383 and slot 2 takes 3617, so the batch ends inside slot 2. Errors still report
// arrived.n, since those bytes have left the source.
IoResult Writer::sendBatch(ArrivedScatterReader& more, size_t first) {
  const size_t slot = kMaxChunkSize;  // the tag size is the same for every cipher
  const size_t payload_offset = kLengthFieldSize + key_->TagSize();
  Pool::LazySlice borrowed = BatchPool().MakeLazySlice();
  std::span<uint8_t> batch = borrowed.Acquire();
  std::array<Bytes, kBatchChunks - 1> areas;
  for (size_t i = 1; i < kBatchChunks; ++i) {
    areas[i - 1] = Bytes(batch.data() + i * slot + payload_offset, kMaxPayloadSize);
  }
  IoResult arrived = more.ReadArrivedScatter(areas);

  Result<size_t> size = sealChunk(batch.data(), first, payloadArea().first(first));
  if (!size) return {arrived.n, size.error()};
  size_t end = *size;
  for (size_t left = arrived.n, i = 1; left > 0; ++i) {
    const size_t n = std::min(left, kMaxPayloadSize);
    size = sealChunk(batch.data() + i * slot, n);
    if (!size) return {arrived.n, size.error()};
    end = i * slot + *size;
    left -= n;
  }
  Error err = WriteAll(*conn_, ConstBytes(batch.data(), end)).err;
  return {arrived.n, err ? err : arrived.err};
}

Bytes Writer::PushArea() { return payloadArea().first(kMaxPushSize); }

// False means the caller's thread has to finish: either push_error_ holds the failure, or unsent_
// points at the tail in buf_ that the connection did not take.
bool Writer::Push(size_t n) {
  pending_ = n;
  Result<ConstBytes> chunk = seal();
  if (!chunk) {
    push_error_ = chunk.error();
    return false;
  }
  IoResult w = immediate_->WriteImmediate(*chunk);
  pushed_ += n;
  if (w.err) {
    push_error_ = w.err;
    return false;
  }
  unsent_ = chunk->subspan(w.n);
  return unsent_.empty();
}

// Has to run before the payload area is read into again, because unsent_ still points into buf_.
Error Writer::finishPush() {
  if (push_error_) return std::exchange(push_error_, Error());
  if (unsent_.empty()) return Error();
  return WriteAll(*conn_, std::exchange(unsent_, ConstBytes())).err;
}

IoResult Writer::LazyWrite(ConstBytes data) {
  std::lock_guard lock(mu_);
  if (Error err = init()) return {0, err};
  size_t queued = 0;
  for (;;) {
    queued += enqueue(data.subspan(queued));
    // 20000 bytes on an empty queue send one chunk of 16383 and leave 3617 queued. Exactly 16383
    // bytes stay queued, because this test comes before the flush.
    if (queued == data.size()) {
      need_flush_ = true;
      return {queued, Error()};
    }
    if (Error err = flush()) return {queued, err};
  }
}

Error Writer::Flush() {
  std::lock_guard lock(mu_);
  if (!need_flush_) return Error();
  return flush();
}

Writer::PushRegistration::PushRegistration(Writer& writer, Reader& src) : writer_(writer) {
  writer.pushed_ = 0;
  source_ = writer.immediate_ != nullptr ? dynamic_cast<PushSource*>(&src) : nullptr;
  if (source_ != nullptr) source_->SetPushSink(&writer);
}

void Writer::PushRegistration::End() {
  if (source_ != nullptr) std::exchange(source_, nullptr)->SetPushSink(nullptr);
}

IoResult Writer::ReadFrom(Reader& src) {
  std::unique_lock lock(mu_);
  if (Error err = init()) return {0, err};
  size_t total = 0;
  Error err;
  if (need_flush_) {
    // The queued bytes and the tag that will follow them may be sealed by the
    // delayed flush while we read, so read into the part beyond them.
    const size_t queued = pending_;
    const size_t tag = key_->TagSize();
    Bytes area = payloadArea();
    // With 100 bytes queued, this part starts at 100 + tag, is 16283 long and ends at the last
    // byte of buf_, using the room kept for the payload's tag.
    Bytes free_part(area.data() + queued + tag, kMaxPayloadSize - queued);
    lock.unlock();
    IoResult r = src.Read(free_part);
    lock.lock();
    // Appends at whatever pending_ is by now: still `queued`, or 0 if the delayed flush ran during
    // the read.
    total += enqueue(free_part.first(r.n));
    Error flush_err = flush();
    need_flush_ = false;
    err = flush_err ? flush_err : r.err;
  }
  lock.unlock();
  // From here on only the caller's thread touches the writer: the delayed flush
  // finds need_flush_ cleared and does nothing. While the caller's thread
  // waits in src's Read, a push may seal and send from src's thread instead.
  PushRegistration registration(*this, src);
  auto* const more = dynamic_cast<ArrivedScatterReader*>(&src);
  while (!err) {
    if ((err = finishPush())) break;
    IoResult r = src.Read(payloadArea());
    total += r.n;
    // The salt leaves with the first chunk from buf_, so a batch never starts
    // a stream.
    if (more != nullptr && r.n == kMaxPayloadSize && !r.err && !isZero(counter_)) {
      IoResult batch = sendBatch(*more, r.n);
      total += batch.n;
      err = batch.err;
      continue;
    }
    pending_ = r.n;
    // Bytes that came together with an error are sent before that error ends the loop.
    Error flush_err = flush();
    err = flush_err ? flush_err : r.err;
  }
  // The sink is removed before pushed_ is added, so that the count is final.
  registration.End();
  total += pushed_;
  if (err.Is(kEndOfStream)) return {total, Error()};
  return {total, Wrapf(err, "failed to read payload")};
}

IoResult Writer::Write(ConstBytes data) {
  bool address_queued = false;
  {
    // The lock ends with this block because ReadFrom locks the same non-recursive mutex.
    std::lock_guard lock(mu_);
    if (Error err = init()) return {0, err};
    address_queued = need_flush_;
  }
  if (address_queued) {
    // The first data joins what LazyWrite queued: go through the payload area.
    byte_reader_.Reset(data);
    return ReadFrom(byte_reader_);
  }
  // Steady state: seal each piece of the caller's buffer straight into the
  // output buffer, without first copying it there. As in ReadFrom, only the
  // caller's thread writes from here on.
  size_t total = 0;
  while (total < data.size()) {
    ConstBytes piece = data.subspan(total, std::min(data.size() - total, kMaxPayloadSize));
    if (Error err = flush(piece)) return {total, Wrapf(err, "failed to read payload")};
    total += piece.size();
  }
  return {total, Error()};
}

}  // namespace korvel::shadowsocks
