#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/io.h"
#include "base/result.h"
#include "transport/tlsfrag/record_header.h"

namespace korvel::tlsfrag {

// From the payload length of a connection's first record to the payload length of
// the first of the two records it becomes.
using RecordLenFragFunc = std::function<int64_t(uint16_t)>;

// Re-emits the first TLS record written to it, when that is a handshake record, as
// two handshake records cut where `frag` says, each in a write call of its own;
// everything else passes through. Only the 5 header bytes are ever held: payload
// bytes go out from the caller's buffer, and a header leaves together with the
// payload behind it in one transmission (a gather write on a plain TCP connection).
class recordLenFragWriter : public Writer {
 public:
  recordLenFragWriter(std::shared_ptr<Writer> base, RecordLenFragFunc frag);

  IoResult Write(ConstBytes p) override;

  // Sends header bytes that were taken by Write but not sent yet because fewer
  // than 5 had arrived, and passes everything after them through. A connection
  // calls it before it closes or half-closes, so that no written byte is lost.
  // Does nothing while a Write is running on another thread: that Write owns the
  // header, and waiting for it could keep Close from waking it.
  Error FlushHeldHeader();

 protected:
  // Header bytes held, not sent yet.
  ConstBytes heldHeader() const { return {hdr_.data() + hdrOff_, hdrLen_}; }
  void dropHeld(size_t n) {
    hdrOff_ += n;
    hdrLen_ -= n;
  }
  // Reads the collected header and prepares the cut; a header that does not
  // qualify switches the connection to pass-through.
  void startRecord();
  // The first record has gone out: what `hdr_` holds is now the second header.
  void finishFirstRecord();
  Error updateSplitRecordLens();

  std::shared_ptr<Writer> base_;
  RecordLenFragFunc frag_;
  std::mutex mu_;  // one Write (or ReadFrom) at a time; see FlushHeldHeader

  bool done_ = false;
  std::array<uint8_t, kRecordHeaderLen> hdr_{};
  size_t hdrOff_ = 0;  // held bytes are hdr_[hdrOff_, hdrOff_ + hdrLen_)
  size_t hdrLen_ = 0;
  bool tlsHdrSet_ = false;
  tlsHandshakeRecordHeader tlsHdr_;  // the view of hdr_ once 5 bytes are in
  int64_t r1Size_ = 0;
  int64_t r1Written_ = 0;
  int64_t r2Size_ = 0;

  friend class fixedLenFirstRecordReader;
  friend class fixedLenRemainingRecordReader;
};

// The form used when the base writer has its own ReadFrom: a bulk copy into the
// connection stays the base's, fed by readers that produce the two records.
class fixedLenReaderFrom final : public recordLenFragWriter, public ReaderFrom {
 public:
  fixedLenReaderFrom(std::shared_ptr<Writer> base, ReaderFrom& baseRF, RecordLenFragFunc frag);

  // Returns the bytes taken from `r`, not the bytes sent.
  IoResult ReadFrom(Reader& r) override;

 private:
  ReaderFrom& baseRF_;  // the ReadFrom of base_, which base_ keeps alive
};

// Errors: "base writer must not be nil", "fixed length frag callback function must
// not be nil". A fixedLenReaderFrom when `base` offers ReadFrom.
Result<std::shared_ptr<recordLenFragWriter>> NewRecordLenFuncWriter(std::shared_ptr<Writer> base,
                                                                    RecordLenFragFunc frag);

// Sends `b1` followed by `b2` as one transmission and says how many bytes of each
// went out.
struct BothResult {
  size_t n1 = 0;
  size_t n2 = 0;
  Error err;
};
BothResult writeBoth(Writer& w, ConstBytes b1, ConstBytes b2);
// The first `n` bytes of b1 and b2 taken together, b1 first.
BothResult writeBothN(Writer& w, ConstBytes b1, ConstBytes b2, int64_t n);
// The first `n` bytes of p in one write; nothing when n <= 0.
IoResult writeN(Writer& w, ConstBytes p, int64_t n);

}  // namespace korvel::tlsfrag
