/*
 * Cuts a byte stream into pieces of given lengths by passing sub-ranges, or a limited reader, to
 * the inner writer. The counter nextSplitBytes_ holds what is left of the current piece, and
 * advance refills it from the length source when it runs out. Write and ReadFrom both report the
 * bytes actually accepted to advance, so the cuts keep their positions across partial writes and
 * mixed calls. Once the source gives 0, it is not asked again and data passes through uncut.
 */
#include "transport/split/split_writer.h"

#include <algorithm>
#include <deque>

namespace korvel::split {
namespace {

// Yields at most `limit` bytes of `src`, then the end of the stream. Reads go
// straight into the caller's buffer, so a bulk copy keeps its own buffer.
class limitedReader final : public Reader {
 public:
  limitedReader(Reader& src, int64_t limit) : src_(src), remaining_(limit) {}

  IoResult Read(Bytes buf) override {
    if (remaining_ <= 0) return {0, kEndOfStream};
    // Compared unsigned so that a huge buffer size cannot turn negative; remaining_ is known to be
    // positive here.
    if (static_cast<uint64_t>(buf.size()) > static_cast<uint64_t>(remaining_)) {
      buf = buf.first(static_cast<size_t>(remaining_));
    }
    IoResult r = src_.Read(buf);
    remaining_ -= static_cast<int64_t>(r.n);
    return r;
  }

 private:
  Reader& src_;
  int64_t remaining_;
};

}  // namespace

SplitLengthSource NewRepeatedSplitIterator(const std::vector<RepeatedSplit>& splits) {
  // Shared because std::function copies its callable: copies of the source continue one common
  // sequence instead of each starting over.
  auto usable = std::make_shared<std::deque<RepeatedSplit>>();
  for (const RepeatedSplit& s : splits) {
    if (s.Count > 0 && s.Bytes > 0) usable->push_back(s);
  }
  return [usable]() -> int64_t {
    if (usable->empty()) return 0;
    RepeatedSplit& first = usable->front();
    // Saved before pop_front, which destroys the entry that first refers to.
    const int64_t bytes = first.Bytes;
    if (--first.Count == 0) usable->pop_front();
    return bytes;
  };
}

// Members are initialised in the order the class declares them, so the first length is fetched
// before the function is moved away. Declaring nextSegmentLength_ ahead of nextSplitBytes_ would
// call an emptied function.
splitWriter::splitWriter(std::shared_ptr<Writer> writer, SplitLengthSource nextSegmentLength)
    : writer_(std::move(writer)),
      nextSplitBytes_(nextSegmentLength()),
      nextSegmentLength_(std::move(nextSegmentLength)) {}

void splitWriter::advance(size_t n) {
  if (nextSplitBytes_ == 0) return;
  nextSplitBytes_ -= static_cast<int64_t>(n);
  if (nextSplitBytes_ > 0) return;
  nextSplitBytes_ = nextSegmentLength_();
}

IoResult splitWriter::Write(ConstBytes p) {
  size_t total = 0;
  // The comparison is strict, so a write that ends exactly on the cut goes out below, without an
  // empty write after it. With 40 bytes left and then pieces of 5 and 5, a write of 60 goes out as
  // 40, 5, 5 and 10.
  while (nextSplitBytes_ > 0 && static_cast<uint64_t>(nextSplitBytes_) < p.size()) {
    IoResult w = writer_->Write(p.first(static_cast<size_t>(nextSplitBytes_)));
    advance(w.n);
    total += w.n;
    if (w.err) return {total, w.err};
    p = p.subspan(w.n);
  }
  IoResult w = writer_->Write(p);
  advance(w.n);
  return {total + w.n, w.err};
}

splitWriterReaderFrom::splitWriterReaderFrom(std::shared_ptr<Writer> writer, ReaderFrom& rf,
                                             SplitLengthSource nextSegmentLength)
    : splitWriter(std::move(writer), std::move(nextSegmentLength)), rf_(rf) {}

IoResult splitWriterReaderFrom::ReadFrom(Reader& r) {
  size_t total = 0;
  while (nextSplitBytes_ > 0) {
    // Kept because advance changes nextSplitBytes_ before the comparison below.
    const int64_t limit = nextSplitBytes_;
    limitedReader piece(r, limit);
    IoResult got = rf_.ReadFrom(piece);
    advance(got.n);
    total += got.n;
    // Fewer bytes than the limit without an error means the source has ended. The rest of the
    // piece stays in the counter for the next call.
    if (got.err || static_cast<int64_t>(got.n) < limit) return {total, got.err};
  }
  IoResult got = rf_.ReadFrom(r);
  advance(got.n);
  return {total + got.n, got.err};
}

std::shared_ptr<Writer> NewWriter(std::shared_ptr<Writer> writer,
                                  SplitLengthSource nextSegmentLength) {
  // Moving the shared pointer does not move the object it owns, so rf stays valid in the new
  // writer.
  if (auto* rf = dynamic_cast<ReaderFrom*>(writer.get())) {
    return std::make_shared<splitWriterReaderFrom>(std::move(writer), *rf,
                                                   std::move(nextSegmentLength));
  }
  return std::make_shared<splitWriter>(std::move(writer), std::move(nextSegmentLength));
}

}  // namespace korvel::split
