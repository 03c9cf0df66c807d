/*
 * Stands in for both ends of a copy: connections that log what is written to them, and a reader
 * that serves a fixed text. Write() and ReadFrom() both pass through record(), which numbers the
 * calls and applies the scripted failure, so one call index runs across both paths.
 */
#include "tests/strategies/recording_conn.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvel::testing {

const Error RecordingConn::kWriteFailed =
    Error::Wrap("write tcp 127.0.0.1:1->127.0.0.1:2", Error::FromErrno("write", EPIPE));

IoResult RecordingConn::record(ConstBytes p) {
  const size_t call = calls_++;
  // With FailWrite(1, 3), a 10-byte second call stores 3 bytes and returns 3 with the error. The
  // counter has already moved on, so later calls succeed.
  if (fail_ && fail_->call == call) {
    const size_t n = std::min(fail_->accepted, p.size());
    writes.emplace_back(reinterpret_cast<const char*>(p.data()), n);
    return {n, kWriteFailed};
  }
  writes.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
  return {p.size(), Error()};
}

IoResult RecordingConn::Write(ConstBytes p) { return record(p); }

Error RecordingConn::CloseWrite() {
  writes_at_close_write = static_cast<long>(writes.size());
  return Error();
}

Error RecordingConn::Close() {
  writes_at_close = static_cast<long>(writes.size());
  return Error();
}

std::vector<size_t> RecordingConn::Sizes() const {
  std::vector<size_t> sizes;
  for (const std::string& w : writes) sizes.push_back(w.size());
  return sizes;
}

std::string RecordingConn::All() const {
  std::string all;
  for (const std::string& w : writes) all += w;
  return all;
}

IoResult RecordingReaderFromConn::ReadFrom(Reader& src) {
  std::vector<std::string>& reads = read_froms.emplace_back();
  std::string buf(read_size_, '\0');
  size_t total = 0;
  for (;;) {
    IoResult r = src.Read({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
    // A read may return bytes together with an error, so the bytes are recorded before the error
    // is looked at.
    if (r.n > 0) {
      reads.push_back(buf.substr(0, r.n));
      IoResult w = record(ConstBytes(reinterpret_cast<const uint8_t*>(buf.data()), r.n));
      total += w.n;
      if (w.err) return {total, w.err};
    }
    if (r.err == kEndOfStream) return {total, Error()};
    if (r.err) return {total, r.err};
  }
}

IoResult TextReader::Read(Bytes buf) {
  if (pos_ == text_.size()) return {0, kEndOfStream};
  const size_t n = std::min({buf.size(), chunk_, text_.size() - pos_});
  std::memcpy(buf.data(), text_.data() + pos_, n);
  pos_ += n;
  return {n, Error()};
}

}  // namespace korvel::testing
