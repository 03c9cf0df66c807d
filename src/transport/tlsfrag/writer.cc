/*
 * Splits the first handshake record of a stream in two by shortening the length in its header,
 * then sending the same header again with the remaining length. Data arrives through Write or,
 * when the base can read from a source, through ReadFrom, which feeds the base from two chained
 * readers. Both advance the same state under mu_: header bytes gather in hdr_, r1Written_ climbs
 * to r1Size_, then done_ is set and any header still held goes out before later data. A header
 * that fails validation or gives no usable split goes straight to done_. Results count the
 * caller's bytes, not the added header.
 */
#include "transport/tlsfrag/writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "transport/tcp_conn.h"

namespace korvel::tlsfrag {

IoResult writeN(Writer& w, ConstBytes p, int64_t n) {
  // Also keeps a negative n from turning into a huge size_t in the cast below.
  if (n <= 0) return {};
  return w.Write(p.first(std::min(p.size(), static_cast<size_t>(n))));
}

BothResult writeBoth(Writer& w, ConstBytes b1, ConstBytes b2) {
  IoResult r;
  if (auto* tcp = dynamic_cast<transport::TCPConn*>(&w)) {
    r = tcp->WriteTwo(b1, b2);
  } else {
    // Joined in one buffer so that the base sees a single write.
    std::vector<uint8_t> both(b1.size() + b2.size());
    if (!b1.empty()) std::memcpy(both.data(), b1.data(), b1.size());
    if (!b2.empty()) std::memcpy(both.data() + b1.size(), b2.data(), b2.size());
    r = w.Write(both);
  }
  // Bytes are credited to b1 first: with a 5-byte b1, a write of 3 gives {3, 0} and a write of 8
  // gives {5, 3}.
  if (r.n <= b1.size()) return {r.n, 0, r.err};
  return {b1.size(), r.n - b1.size(), r.err};
}

BothResult writeBothN(Writer& w, ConstBytes b1, ConstBytes b2, int64_t n) {
  const size_t limit = n <= 0 ? 0 : static_cast<size_t>(n);
  if (b1.size() < limit) {
    // For sizes 5 and 10 with n = 8, b2 is cut to 3 bytes.
    if (b1.size() + b2.size() > limit) b2 = b2.first(limit - b1.size());
    return writeBoth(w, b1, b2);
  }
  IoResult r = writeN(w, b1, n);
  return {r.n, 0, r.err};
}

recordLenFragWriter::recordLenFragWriter(std::shared_ptr<Writer> base, RecordLenFragFunc frag)
    : base_(std::move(base)), frag_(std::move(frag)) {}

Error recordLenFragWriter::updateSplitRecordLens() {
  if (!tlsHdrSet_) return Error::New("invalid TLS header");
  const int64_t d = tlsHdr_.PayloadLen();
  const int64_t e = frag_(static_cast<uint16_t>(d));
  // Both records need at least one payload byte. For d = 3 and e = 2 the sizes below, headers
  // included, are 7 and 6.
  if (e <= 0 || e >= d) return Error::New("invalid split position");
  r1Size_ = e + static_cast<int64_t>(kRecordHeaderLen);
  r2Size_ = d - e + static_cast<int64_t>(kRecordHeaderLen);
  return Error();
}

void recordLenFragWriter::startRecord() {
  // The view points into hdr_, so later length changes rewrite the very bytes that are sent. hdr_
  // must hold all 5 bytes by now.
  tlsHdr_ = *newTLSHandshakeRecordHeader(hdr_);
  tlsHdrSet_ = true;
  // Validate runs first, so the split function sees only lengths the record layer allows.
  if (tlsHdr_.Validate() || updateSplitRecordLens()) {
    done_ = true;  // pass-through; hdr_ keeps the header as received
    return;
  }
  (void)tlsHdr_.SetPayloadLen(static_cast<uint16_t>(r1Size_ - kRecordHeaderLen));
}

// Reuses hdr_ for the second header, keeping its type and version. Call it only when the first
// record is fully out, as the first header's length is overwritten.
void recordLenFragWriter::finishFirstRecord() {
  (void)tlsHdr_.SetPayloadLen(static_cast<uint16_t>(r2Size_ - kRecordHeaderLen));
  hdrOff_ = 0;
  hdrLen_ = kRecordHeaderLen;
  done_ = true;
}

IoResult recordLenFragWriter::Write(ConstBytes p) {
  std::lock_guard lock(mu_);
  size_t count = 0;
  if (!done_ && !tlsHdrSet_) {
    const size_t take = std::min(p.size(), kRecordHeaderLen - hdrLen_);
    if (take > 0) std::memcpy(hdr_.data() + hdrLen_, p.data(), take);
    hdrLen_ += take;
    // Header bytes count as taken on arrival, even though they may be sent by a later call.
    count += take;
    if (hdrLen_ < kRecordHeaderLen) return {count, Error()};
    p = p.subspan(take);
    startRecord();
  }
  if (!done_ && r1Written_ < r1Size_) {
    size_t a = 0;
    Error err;
    if (r1Written_ >= static_cast<int64_t>(kRecordHeaderLen)) {
      IoResult w = writeN(*base_, p, r1Size_ - r1Written_);
      a = w.n;
      err = w.err;
      r1Written_ += static_cast<int64_t>(a);
    } else {
      // r1Written_ includes header bytes, so below 5 it is also the offset of the first unsent
      // one.
      ConstBytes unsent = ConstBytes(hdr_).subspan(static_cast<size_t>(r1Written_));
      BothResult w = writeBothN(*base_, unsent, p, r1Size_ - r1Written_);
      // Only payload is added to the count here; the header bytes were counted when they arrived.
      a = w.n2;
      err = w.err;
      r1Written_ += static_cast<int64_t>(w.n1 + w.n2);
    }
    count += a;
    if (r1Written_ < r1Size_) return {count, err};
    finishFirstRecord();
    // The state has already moved to the second header, so a Write after this error starts with
    // it.
    if (err) return {count, err};
    p = p.subspan(a);
  }
  if (hdrLen_ > 0) {
    // The limit covers header and data together: with 5 bytes held, up to 16379 bytes of p join
    // them. If p ended exactly with the first record, the second header goes out alone.
    BothResult w = writeBothN(*base_, heldHeader(), p, kMaxRecordPayloadLen);
    dropHeld(w.n1);
    count += w.n2;
    if (w.err || w.n2 == p.size()) return {count, w.err};
    p = p.subspan(w.n2);
  }
  IoResult w = base_->Write(p);
  return {count + w.n, w.err};
}

Error recordLenFragWriter::FlushHeldHeader() {
  // Does not wait for a running Write or ReadFrom, so closing cannot block behind a stalled
  // transfer.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return Error();
  // Only a header that never completed is held outside a Write; the received
  // header of a pass-through connection and the second header always leave with
  // the Write that completed them, unless the base failed.
  if (tlsHdrSet_ || hdrLen_ == 0) return Error();
  // Ends the split attempt, so later data follows these bytes unchanged.
  done_ = true;
  IoResult w = base_->Write(heldHeader());
  dropHeld(w.n);
  return w.err;
}

namespace {

// Reads `first` until it ends, then `second`, like a concatenation of the two.
class chainReader final : public Reader {
 public:
  chainReader(Reader& first, Reader& second) : first_(first), second_(second) {}
  IoResult Read(Bytes buf) override {
    if (!firstEnded_) {
      IoResult r = first_.Read(buf);
      if (r.err != kEndOfStream) return r;
      firstEnded_ = true;
      // Hides the end but delivers the bytes that came with it; the next Read moves on to second_.
      if (r.n > 0) return {r.n, Error()};
    }
    return second_.Read(buf);
  }

 private:
  Reader& first_;
  Reader& second_;
  bool firstEnded_ = false;
};

}  // namespace

// Produces the first record: its rewritten header, then its payload from the source.
class fixedLenFirstRecordReader final : public Reader {
 public:
  fixedLenFirstRecordReader(recordLenFragWriter& w, Reader& r) : w_(w), r_(r) {}

  IoResult Read(Bytes buf) override {
    // Ending at once lets the chain go on to the remaining reader.
    if (w_.done_) return {0, kEndOfStream};
    if (!w_.tlsHdrSet_) {
      while (w_.hdrLen_ < kRecordHeaderLen) {
        IoResult got = r_.Read(Bytes(w_.hdr_).subspan(w_.hdrLen_));
        w_.hdrLen_ += got.n;
        rReadLen += got.n;
        // A source that fails, rather than ends, reports its failure; the bytes
        // it gave stay held until the connection closes.
        if (got.err && got.err != kEndOfStream) return {0, got.err};
        // A source that ends inside the header leaves done_ unset, so the remaining reader ends
        // too and the partial header stays held.
        if (got.err) return {0, kEndOfStream};
      }
      w_.startRecord();
      if (w_.done_) return {0, kEndOfStream};
    }
    size_t k = 0;
    if (w_.r1Written_ < static_cast<int64_t>(kRecordHeaderLen)) {
      ConstBytes unsent = ConstBytes(w_.hdr_).subspan(static_cast<size_t>(w_.r1Written_));
      k = std::min(unsent.size(), buf.size());
      std::memcpy(buf.data(), unsent.data(), k);
      w_.r1Written_ += static_cast<int64_t>(k);
      // The buffer is full, so return before asking the source for zero bytes.
      if (k == buf.size()) return {k, Error()};
    }
    Bytes rest = buf.subspan(k);
    // Stops at the end of the first record; otherwise payload of the second would go out ahead of
    // its header.
    const size_t want = static_cast<size_t>(w_.r1Size_ - w_.r1Written_);
    if (rest.size() > want) rest = rest.first(want);
    IoResult got = r_.Read(rest);
    rReadLen += got.n;
    w_.r1Written_ += static_cast<int64_t>(got.n);
    if (w_.r1Written_ == w_.r1Size_) w_.finishFirstRecord();
    return {k + got.n, got.err};
  }

  size_t rReadLen = 0;

 private:
  recordLenFragWriter& w_;
  Reader& r_;
};

// Produces whatever header is held (the second record's, or the received one of a
// pass-through connection), then the rest of the source unchanged.
class fixedLenRemainingRecordReader final : public Reader {
 public:
  fixedLenRemainingRecordReader(recordLenFragWriter& w, Reader& r) : w_(w), r_(r) {}

  IoResult Read(Bytes buf) override {
    // Still unset when the source ended inside the header or first record. The progress is kept,
    // so a later Write or ReadFrom resumes there.
    if (!w_.done_) return {0, kEndOfStream};
    size_t k = 0;
    if (w_.hdrLen_ > 0) {
      ConstBytes held = w_.heldHeader();
      k = std::min(held.size(), buf.size());
      std::memcpy(buf.data(), held.data(), k);
      w_.dropHeld(k);
      if (w_.hdrLen_ > 0 || k == buf.size()) return {k, Error()};
    }
    IoResult got = r_.Read(buf.subspan(k));
    rReadLen += got.n;
    // Header bytes were delivered, so the end is left for the next Read, which asks the source
    // again.
    if (k > 0 && got.err == kEndOfStream) return {k + got.n, Error()};
    return {k + got.n, got.err};
  }

  size_t rReadLen = 0;

 private:
  recordLenFragWriter& w_;
  Reader& r_;
};

fixedLenReaderFrom::fixedLenReaderFrom(std::shared_ptr<Writer> base, ReaderFrom& baseRF,
                                       RecordLenFragFunc frag)
    : recordLenFragWriter(std::move(base), std::move(frag)), baseRF_(baseRF) {}

IoResult fixedLenReaderFrom::ReadFrom(Reader& r) {
  // Held for the whole transfer, so a concurrent Write waits until the source ends or fails.
  std::lock_guard lock(mu_);
  // With no header left to send, the base can read the source directly.
  if (done_ && hdrLen_ == 0) return baseRF_.ReadFrom(r);
  fixedLenFirstRecordReader first(*this, r);
  fixedLenRemainingRecordReader remaining(*this, r);
  chainReader both(first, remaining);
  IoResult sent = baseRF_.ReadFrom(both);
  // Reports bytes taken from the source. sent.n would also count the added header: 13 instead of 8
  // for a 3-byte payload.
  return {first.rReadLen + remaining.rReadLen, sent.err};
}

Result<std::shared_ptr<recordLenFragWriter>> NewRecordLenFuncWriter(std::shared_ptr<Writer> base,
                                                                    RecordLenFragFunc frag) {
  if (!base) return Error::New("base writer must not be nil");
  if (!frag) return Error::New("fixed length frag callback function must not be nil");
  // baseRF_ refers to the same object that the shared pointer keeps alive, so moving base leaves
  // rf valid.
  if (auto* rf = dynamic_cast<ReaderFrom*>(base.get())) {
    return std::shared_ptr<recordLenFragWriter>(
        std::make_shared<fixedLenReaderFrom>(std::move(base), *rf, std::move(frag)));
  }
  return std::make_shared<recordLenFragWriter>(std::move(base), std::move(frag));
}

}  // namespace korvel::tlsfrag
