#include "base/io.h"

#include <memory>

namespace korvel {

IoResult CopyBuffer(Writer& dst, Reader& src, Bytes buf) {
  size_t total = 0;
  for (;;) {
    IoResult r = src.Read(buf);
    if (r.n > 0) {
      IoResult w = dst.Write(buf.first(r.n));
      total += w.n;
      if (w.err) return {total, w.err};
      if (w.n != r.n) return {total, Error::New("short write")};
    }
    if (r.err) {
      // Only the end-of-stream value itself is a clean end: an error that wraps it
      // says that something else went wrong on the way.
      if (r.err == kEndOfStream) return {total, Error()};
      return {total, r.err};
    }
  }
}

IoResult Copy(Writer& dst, Reader& src) {
  IoResult result;
  if (auto* wt = dynamic_cast<WriterTo*>(&src)) {
    result = wt->WriteTo(dst);
  } else if (auto* rf = dynamic_cast<ReaderFrom*>(&dst)) {
    result = rf->ReadFrom(src);
  } else {
    auto buf = std::make_unique<uint8_t[]>(kCopyBufferSize);
    return CopyBuffer(dst, src, Bytes(buf.get(), kCopyBufferSize));
  }
  // A direct transfer that passes the end of the stream on is still a success.
  if (result.err == kEndOfStream) result.err = Error();
  return result;
}

IoResult ReadFull(Reader& src, Bytes buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IoResult r = src.Read(buf.subspan(got));
    got += r.n;
    if (got == buf.size()) return {got, Error()};
    if (r.err) {
      if (r.err == kEndOfStream) return {got, got == 0 ? kEndOfStream : kUnexpectedEOF};
      return {got, r.err};
    }
  }
  return {got, Error()};
}

IoResult WriteAll(Writer& dst, ConstBytes buf) {
  size_t done = 0;
  while (done < buf.size()) {
    IoResult w = dst.Write(buf.subspan(done));
    done += w.n;
    if (w.err) return {done, w.err};
    if (w.n == 0) return {done, Error::New("short write")};
  }
  return {done, Error()};
}

}  // namespace korvel
