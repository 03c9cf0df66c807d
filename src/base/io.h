#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace korvel {

using Bytes = std::span<uint8_t>;
using ConstBytes = std::span<const uint8_t>;

// The outcome of one I/O call: both fields can matter (n bytes moved, then a
// failure). A Read that reaches the end of a stream returns kEndOfStream.
struct IoResult {
  size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult Read(Bytes buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(ConstBytes buf) = 0;
};

// Optional direct-transfer capabilities, discovered with dynamic_cast by Copy().
// WriteTo copies everything this reader has into `dst` until its end; the end of
// the stream is a success.
class WriterTo {
 public:
  virtual ~WriterTo() = default;
  virtual IoResult WriteTo(Writer& dst) = 0;
};

// ReadFrom copies everything `src` has into this writer until src ends.
class ReaderFrom {
 public:
  virtual ~ReaderFrom() = default;
  virtual IoResult ReadFrom(Reader& src) = 0;
};

// Optional capability, discovered with dynamic_cast: a read that never waits.
// It returns what has already arrived (n > 0), or n == 0 and no error when
// nothing has; the end of the stream and failures come as from Read. Lets a
// reader that buffers ahead take what is waiting without holding a buffer
// while its stream is idle.
class ArrivedReader {
 public:
  virtual ~ArrivedReader() = default;
  virtual IoResult ReadArrived(Bytes buf) = 0;
};

// Optional capability, discovered with dynamic_cast: ReadArrived into several
// buffers, each filled before the next, in one call. Lets a consumer that cuts
// a bulk transfer into pieces of a fixed size take several at once.
class ArrivedScatterReader {
 public:
  virtual ~ArrivedScatterReader() = default;
  virtual IoResult ReadArrivedScatter(std::span<const Bytes> bufs) = 0;
};

// Optional capability, discovered with dynamic_cast: writes several pieces in
// order as one Write of their concatenation would, without joining them first.
// Lets a reader that holds several pieces at once hand them over together.
class GatherWriter {
 public:
  virtual ~GatherWriter() = default;
  virtual IoResult WriteGather(std::span<const ConstBytes> pieces) = 0;
};

// Optional capability, discovered with dynamic_cast: a write that never waits.
// It sends what the stream takes at once, which may be part of `buf` or
// nothing (n == 0 and no error); failures come as from Write.
class ImmediateWriter {
 public:
  virtual ~ImmediateWriter() = default;
  virtual IoResult WriteImmediate(ConstBytes buf) = 0;
};

// The consumer side of a PushSource: takes a few bytes on the thread that
// delivered them into the source, while the consumer's own thread waits in
// the source's Read.
class PushSink {
 public:
  virtual ~PushSink() = default;
  // Where the source puts a push: at most this many bytes, copied to the start.
  virtual Bytes PushArea() = 0;
  // Passes on the first `n` bytes of the push area without waiting. False when
  // the consumer's thread must finish the job (the rest of a write that would
  // have waited, or a failure to report): the source's next Read then returns
  // n == 0 and no error, so that the consumer gets to do it.
  virtual bool Push(size_t n) = 0;
};

// Optional capability of a Reader, discovered with dynamic_cast: small amounts
// of data may go straight to a registered sink on the thread that delivers
// them, which spares waking the reading thread for each message of an
// exchange. A push happens only while the reading thread waits in Read, and
// Read does not return while one is under way.
class PushSource {
 public:
  virtual ~PushSource() = default;
  // Registers `sink` until SetPushSink(nullptr), which waits for a push under
  // way. Only the thread that reads may register, and only one sink at a time.
  virtual void SetPushSink(PushSink* sink) = 0;
};

inline constexpr size_t kCopyBufferSize = 32 * 1024;

// The one stream copy of the program: src's WriteTo if it has one, else dst's
// ReadFrom, else a loop with a 32 KiB buffer. The end of src is a success.
IoResult Copy(Writer& dst, Reader& src);

// The plain loop of Copy with a caller-supplied buffer, ignoring both direct
// transfers. Used by implementations of WriteTo/ReadFrom themselves.
IoResult CopyBuffer(Writer& dst, Reader& src, Bytes buf);

// Reads exactly buf.size() bytes. A stream that ends before the first byte gives
// kEndOfStream; one that ends part-way gives kUnexpectedEOF.
IoResult ReadFull(Reader& src, Bytes buf);

// Writes all of buf, looping over short writes.
IoResult WriteAll(Writer& dst, ConstBytes buf);

inline ConstBytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace korvel
