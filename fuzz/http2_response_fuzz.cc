// A DNS-over-HTTPS server's HTTP/2 frames as our client's session reads them
// (nghttp2 with our callbacks): the server's SETTINGS, HEADERS with the status,
// DATA, RST_STREAM, GOAWAY, PING and WINDOW_UPDATE, in segments of a chosen
// size, for one request. The server's bytes are held back until the request
// has been written, as a real server cannot answer earlier.
//
// Input: a mode byte, a segment size byte, then
//   mode bit 0 clear: the server's bytes as they are (bit 1 puts an empty
//                     SETTINGS frame, the server's preface, in front);
//   mode bit 0 set:   a well-formed response made by the harness for stream 1
//                     around a body (two-byte length, bytes) cut into DATA
//                     frames of sizes from the input; the body must come out
//                     exactly.

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/channel.h"
#include "dns/http2_conn.h"
#include "support/fuzz_input.h"

namespace korvel::fuzz {
namespace {

using Blob = std::vector<uint8_t>;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// A server whose bytes become readable once the client has written twice:
// its preface with SETTINGS, then the request. Closing wakes a waiting read;
// destruction fires `gone`, so the harness knows the session's reader ended.
class HeldBackConn final : public transport::StreamConn {
 public:
  HeldBackConn(std::deque<Blob> pieces, std::shared_ptr<Event> gone)
      : pieces_(std::move(pieces)), gone_(std::move(gone)) {}
  ~HeldBackConn() override { gone_->Fire(); }

  IoResult Read(Bytes buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return writes_ >= 2 || closed_; });
    if (closed_) return {0, kNetClosed};
    while (!pieces_.empty() && pieces_.front().size() == offset_) {
      pieces_.pop_front();
      offset_ = 0;
    }
    if (pieces_.empty()) return {0, kEndOfStream};
    size_t n = std::min(buf.size(), pieces_.front().size() - offset_);
    std::memcpy(buf.data(), pieces_.front().data() + offset_, n);
    offset_ += n;
    return {n, {}};
  }
  IoResult Write(ConstBytes buf) override {
    std::lock_guard lock(mu_);
    if (closed_) return {0, kNetClosed};
    ++writes_;
    cv_.notify_all();
    return {buf.size(), {}};
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  Error CloseRead() override { return {}; }
  Error CloseWrite() override { return {}; }
  transport::NetAddress LocalAddr() const override {
    return transport::NetAddress::Ip("tcp", *IpAddress::Parse("127.0.0.1"), 40000);
  }
  transport::NetAddress RemoteAddr() const override {
    return transport::NetAddress::Ip("tcp", *IpAddress::Parse("127.0.0.1"), 443);
  }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Blob> pieces_;
  size_t offset_ = 0;
  int writes_ = 0;
  bool closed_ = false;
  std::shared_ptr<Event> gone_;
};

// type, flags, stream and payload as one frame.
Blob frame(uint8_t type, uint8_t flags, uint32_t stream, const Blob& payload) {
  Blob f = {static_cast<uint8_t>(payload.size() >> 16),
            static_cast<uint8_t>(payload.size() >> 8),
            static_cast<uint8_t>(payload.size()),
            type,
            flags,
            static_cast<uint8_t>(stream >> 24),
            static_cast<uint8_t>(stream >> 16),
            static_cast<uint8_t>(stream >> 8),
            static_cast<uint8_t>(stream)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

constexpr uint8_t kData = 0, kHeaders = 1, kSettings = 4;
constexpr uint8_t kEndStream = 1, kEndHeaders = 4;

Blob wellFormed(FuzzInput& in, Blob& body) {
  auto payload = in.Prefixed();
  body.assign(payload.begin(), payload.end());
  Blob out = frame(kSettings, 0, 0, {});
  // HPACK: index 8 of the static table is ":status: 200".
  Blob head = frame(kHeaders, kEndHeaders | (body.empty() ? kEndStream : 0), 1, {0x88});
  out.insert(out.end(), head.begin(), head.end());
  for (size_t at = 0; at < body.size();) {
    // At most the 16384 bytes of the default maximum frame size.
    size_t n = std::min<size_t>(1 + in.Byte() * 64, body.size() - at);
    bool last = at + n == body.size();
    Blob data = frame(kData, last ? kEndStream : 0, 1,
                      Blob(body.begin() + static_cast<ptrdiff_t>(at),
                           body.begin() + static_cast<ptrdiff_t>(at + n)));
    out.insert(out.end(), data.begin(), data.end());
    at += n;
  }
  return out;
}

void fuzzFrames(FuzzInput in) {
  const uint8_t mode = in.Byte();
  const size_t segment = 1 + in.Byte() * 7;
  Blob expected;
  Blob stream;
  if (mode & 1) {
    stream = wellFormed(in, expected);
  } else {
    if (mode & 2) stream = frame(kSettings, 0, 0, {});
    auto raw = in.Rest();
    stream.insert(stream.end(), raw.begin(), raw.end());
  }
  std::deque<Blob> pieces;
  for (size_t at = 0; at < stream.size(); at += segment) {
    auto begin = stream.begin() + static_cast<ptrdiff_t>(at);
    pieces.emplace_back(begin,
                        begin + static_cast<ptrdiff_t>(std::min(segment, stream.size() - at)));
  }

  auto gone = std::make_shared<Event>();
  {
    auto h2 = dns::H2Conn::Start(std::make_shared<HeldBackConn>(std::move(pieces), gone));
    if (!h2) fail("the session did not start over a connection that takes every write");
    const Context ctx = Context::Background();
    dns::HTTPRequest request{"dns.example", "/dns-query", {0x12, 0x34, 0x01, 0x00}};
    Result<dns::HTTPResponsePtr> response = (*h2)->RoundTrip(ctx, request);
    bool read = false;
    if (response) {
      if ((*response)->Status() < 200) fail("an interim status was taken for the answer");
      Result<Blob> body = (*response)->ReadBody(ctx);
      if (body) {
        if (body->size() > dns::kMaxResponseBody) fail("a body above the limit was returned");
        if ((mode & 1) && *body != expected) fail("a well-formed body came out changed");
        read = true;
      }
    }
    if ((mode & 1) && !read) fail("a well-formed response was not read");
    (*h2)->Close();
  }
  // The session's reader holds the connection until it has stopped.
  if (gone->Wait(Context::Background())) fail("waiting for the reader failed");
}

}  // namespace
}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzz::fuzzFrames(korvel::fuzz::FuzzInput(data, size));
  return 0;
}
