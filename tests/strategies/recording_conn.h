#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "transport/interfaces.h"

namespace korvel::testing {

// A stream that keeps the bytes of every write call it receives, one entry per
// call, so that tests can see exactly how a rewriting writer cut the stream. It
// can be told to fail one call after accepting part of it, the way a socket
// fails: a count of what went out and the error. Reads report the end at once.
class RecordingConn : public transport::StreamConn {
 public:
  IoResult Read(Bytes) override { return {0, kEndOfStream}; }
  IoResult Write(ConstBytes p) override;
  Error Close() override;
  Error CloseRead() override { return Error(); }
  Error CloseWrite() override;
  transport::NetAddress LocalAddr() const override { return {}; }
  transport::NetAddress RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

  // Write call number `call` (0 for the first) accepts `accepted` bytes and fails.
  void FailWrite(size_t call, size_t accepted) { fail_ = Failure{call, accepted}; }

  // The error of a failed call.
  static const Error kWriteFailed;

  std::vector<std::string> writes;  // the bytes of every write call, in order
  std::vector<size_t> Sizes() const;
  std::string All() const;  // everything written, joined
  // How many write calls had arrived when CloseWrite / Close came; -1 if never.
  long writes_at_close_write = -1;
  long writes_at_close = -1;

 protected:
  // Records one call's bytes, applying the scripted failure.
  IoResult record(ConstBytes p);

 private:
  struct Failure {
    size_t call;
    size_t accepted;
  };
  std::optional<Failure> fail_;
  size_t calls_ = 0;
};

// A RecordingConn that also offers ReadFrom, as a connection with a bulk-copy path
// does. Each ReadFrom call is recorded as the list of reads it made from its
// source (every read with a buffer of `read_size` bytes); its bytes also count as
// one write call each, so failures and `writes` cover both paths.
class RecordingReaderFromConn final : public RecordingConn, public ReaderFrom {
 public:
  explicit RecordingReaderFromConn(size_t read_size = 32 * 1024) : read_size_(read_size) {}
  IoResult ReadFrom(Reader& src) override;

  std::vector<std::vector<std::string>> read_froms;  // per call: the bytes of each read

 private:
  size_t read_size_;
};

// Serves a text in reads of at most `chunk` bytes, then the end of the stream.
class TextReader final : public Reader {
 public:
  explicit TextReader(std::string text, size_t chunk = SIZE_MAX)
      : text_(std::move(text)), chunk_(chunk) {}
  IoResult Read(Bytes buf) override;
  size_t Consumed() const { return pos_; }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace korvel::testing
