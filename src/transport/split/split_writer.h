#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/io.h"

namespace korvel::split {

// `Count` consecutive pieces of `Bytes` bytes each.
struct RepeatedSplit {
  int64_t Count = 0;
  int64_t Bytes = 0;
};

// The length of the next piece of a stream, or 0 once no cuts remain.
using SplitLengthSource = std::function<int64_t()>;

// A source that walks `splits` in order. Entries whose count or byte count is not
// positive are dropped, so a list of only such entries never cuts.
SplitLengthSource NewRepeatedSplitIterator(const std::vector<RepeatedSplit>& splits);

// Hands the bytes written to it on to `writer`, cutting the stream at the lengths
// its source gives: every piece reaches the inner writer in a write call of its
// own. Cuts are counted over the whole stream, across calls. It never holds or
// copies bytes: a cut passes a sub-range of the caller's buffer on.
class splitWriter : public Writer {
 public:
  splitWriter(std::shared_ptr<Writer> writer, SplitLengthSource nextSegmentLength);

  IoResult Write(ConstBytes p) override;

 protected:
  // Moves the cut counter on by n written bytes.
  void advance(size_t n);

  std::shared_ptr<Writer> writer_;
  int64_t nextSplitBytes_;  // bytes still to pass before the next cut; 0 once cutting ended
  SplitLengthSource nextSegmentLength_;
};

// The form used when the inner writer has its own ReadFrom: a bulk copy into the
// connection stays the inner writer's, with the source limited to each piece.
class splitWriterReaderFrom final : public splitWriter, public ReaderFrom {
 public:
  splitWriterReaderFrom(std::shared_ptr<Writer> writer, ReaderFrom& rf,
                        SplitLengthSource nextSegmentLength);

  IoResult ReadFrom(Reader& r) override;

 private:
  ReaderFrom& rf_;  // the ReadFrom of writer_, which writer_ keeps alive
};

// A splitWriter over `writer`, or a splitWriterReaderFrom when `writer` offers
// ReadFrom. The first cut falls after the source's first value.
std::shared_ptr<Writer> NewWriter(std::shared_ptr<Writer> writer,
                                  SplitLengthSource nextSegmentLength);

}  // namespace korvel::split
