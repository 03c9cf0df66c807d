/*
 * Sends a DNS message as an HTTP/1.1 POST and parses the reply by hand. RoundTrip writes the
 * request, reads the header lines and records how the body is delimited; the H1Response it returns
 * later calls readBody, which relies on those fields. Reading goes through fill and buf_, so bytes
 * past one part stay for the next. The connection goes to release exactly once, from RoundTrip on
 * failure or else from the response, and must not carry another request before that.
 */
#include "dns/http1_conn.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "dns/query_limits.h"

namespace korvel::dns {
namespace {

constexpr size_t kMaxHeaderLine = 8 * 1024;
constexpr int kMaxHeaderLines = 100;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const Error kMalformed = Error::New("malformed HTTP response");

}  // namespace

class H1Response final : public HTTPResponse {
 public:
  H1Response(std::shared_ptr<H1Conn> conn, int status, H1Conn::ReleaseFunc release)
      : conn_(std::move(conn)), status_(status), release_(std::move(release)) {}
  ~H1Response() override {
    // An unread body is still in the stream and would be taken for the next response's header, so
    // the connection is given back as not reusable.
    if (conn_) release_(std::move(conn_), false);
  }
  int Status() const override { return status_; }
  Result<std::vector<uint8_t>> ReadBody(const Context& ctx) override {
    // conn_ is null once it has been handed to release_, which marks the body as read and keeps
    // the destructor from releasing again.
    if (!conn_) return Error::New("body already read");
    Result<std::vector<uint8_t>> body = conn_->readBody(ctx);
    // Evaluated after readBody, which can set close_after_ itself.
    bool reusable = body.ok() && !conn_->close_after_;
    release_(std::move(conn_), reusable);
    return body;
  }

 private:
  std::shared_ptr<H1Conn> conn_;
  int status_;
  H1Conn::ReleaseFunc release_;
};

Error H1Conn::fill(size_t n) {
  // Buffered bytes count before eof_ does, so data that arrived with the end of the stream can
  // still be used.
  while (buf_.size() - start_ < n) {
    if (eof_) return kUnexpectedEOF;
    // Used bytes are dropped before more are read, which keeps the buffer from growing over the
    // connection's life. This moves start_ and invalidates iterators, so callers recompute both
    // after a call.
    if (start_ > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(start_));
      start_ = 0;
    }
    size_t have = buf_.size();
    buf_.resize(have + 4096);
    IoResult r = conn_->Read(Bytes(buf_.data() + have, 4096));
    buf_.resize(have + r.n);
    if (r.err) {
      if (!r.err.Is(kEndOfStream)) return r.err;
      eof_ = true;
    }
  }
  return Error();
}

Result<std::string> H1Conn::readLine(size_t limit) {
  // scanned skips what earlier rounds searched. With 10 unread bytes and no newline, fill(11) asks
  // for at least one more byte and the search resumes at offset 10.
  for (size_t scanned = 0;;) {
    auto begin = buf_.begin() + static_cast<ptrdiff_t>(start_);
    auto end_of_line = std::find(begin + static_cast<ptrdiff_t>(scanned), buf_.end(), '\n');
    if (end_of_line != buf_.end()) {
      std::string line(begin, end_of_line);
      start_ += line.size() + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned = buf_.size() - start_;
    if (scanned > limit) return kMalformed;
    if (Error err = fill(scanned + 1)) return err;
  }
}

Result<HTTPResponsePtr> H1Conn::RoundTrip(const Context& ctx, const HTTPRequest& request,
                                          ReleaseFunc release) {
  // Each error return below goes through here, so the caller's ReleaseFunc learns that the
  // connection is finished.
  auto fail = [&](Error err) -> Result<HTTPResponsePtr> {
    release(shared_from_this(), false);
    return err;
  };
  std::string head = "POST " + request.Path + " HTTP/1.1\r\nHost: " + request.Authority +
                     "\r\nAccept: application/dns-message\r\n"
                     "Content-Type: application/dns-message\r\nContent-Length: " +
                     std::to_string(request.Body.size()) + "\r\n\r\n";
  std::vector<uint8_t> message(head.begin(), head.end());
  message.insert(message.end(), request.Body.begin(), request.Body.end());

  auto [header_ctx, cancel] = WithTimeout(ctx, kResponseHeaderTimeout);
  Error err;
  int status = 0;
  {
    ConnContextBinding binding(header_ctx, *conn_);
    // header_ctx is named in the capture: clang before 16 cannot capture a
    // structured binding implicitly.
    auto explain = [&, &header_ctx = header_ctx](const Error& e) {
      // ctx is asked first because header_ctx ends with it: a caller's cancellation must not be
      // reported as a header timeout.
      if (ctx.Err()) return ctx.Err();
      return header_ctx.Err() ? kHeaderTimeout : e;
    };
    if (IoResult w = WriteAll(*conn_, message); w.err) return fail(explain(w.err));
    // A 1xx response precedes the real one.
    do {
      Result<std::string> status_line = readLine(kMaxHeaderLine);
      if (!status_line) return fail(explain(status_line.error()));
      std::string_view line = *status_line;
      // In "HTTP/1.1 200 OK" the space is at index 8 and the code at 9 to 11; the reason text is
      // ignored.
      if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') {
        return fail(kMalformed);
      }
      auto [p, ec] = std::from_chars(line.data() + 9, line.data() + 12, status);
      if (ec != std::errc() || p != line.data() + 12) return fail(kMalformed);
      // Reset for each header, so neither a 1xx header nor an earlier response on this connection
      // decides how this body is read. HTTP/1.0 closes by default.
      content_length_ = -1;
      chunked_ = false;
      close_after_ = line.starts_with("HTTP/1.0");
      for (int i = 0;; ++i) {
        Result<std::string> field = readLine(kMaxHeaderLine);
        if (!field) return fail(explain(field.error()));
        if (field->empty()) break;
        // The empty line is tested first, so 100 fields pass and the 101st fails.
        if (i >= kMaxHeaderLines) return fail(kMalformed);
        size_t colon = field->find(':');
        if (colon == std::string::npos) return fail(kMalformed);
        std::string name = lower(trim(std::string_view(*field).substr(0, colon)));
        std::string value = lower(trim(std::string_view(*field).substr(colon + 1)));
        if (name == "content-length") {
          long long n = -1;
          auto [q, e] = std::from_chars(value.data(), value.data() + value.size(), n);
          if (e != std::errc() || q != value.data() + value.size() || n < 0) {
            return fail(kMalformed);
          }
          content_length_ = n;
        } else if (name == "transfer-encoding") {
          chunked_ = value.find("chunked") != std::string::npos;
        } else if (name == "connection") {
          if (value.find("close") != std::string::npos) close_after_ = true;
          if (value.find("keep-alive") != std::string::npos) close_after_ = false;
        }
      }
    } while (status >= 100 && status < 200);
  }
  (void)conn_->SetDeadline(kNoDeadline);
  // release moves into the response, so from here the response has to give the connection back.
  return HTTPResponsePtr(new H1Response(shared_from_this(), status, std::move(release)));
}

Result<std::vector<uint8_t>> H1Conn::readBody(const Context& ctx) {
  Result<std::vector<uint8_t>> body = Error::New("unreachable");
  {
    ConnContextBinding binding(ctx, *conn_);
    // Chunked framing wins over a content length when both were sent.
    if (chunked_) {
      body = readChunked();
    } else if (content_length_ >= 0) {
      if (static_cast<size_t>(content_length_) > kMaxResponseBody) {
        return Errorf("response body larger than {} bytes", kMaxResponseBody);
      }
      size_t n = static_cast<size_t>(content_length_);
      if (Error err = fill(n)) {
        body = binding.Explain(err);
      } else {
        auto begin = buf_.begin() + static_cast<ptrdiff_t>(start_);
        body = std::vector<uint8_t>(begin, begin + static_cast<ptrdiff_t>(n));
        start_ += n;
      }
    } else {
      // Delimited by the end of the connection.
      close_after_ = true;
      while (!eof_ && buf_.size() - start_ <= kMaxResponseBody) {
        // kUnexpectedEOF is the normal end here. Asking for just one byte more than is buffered
        // lets the size be measured against the limit after each read.
        if (Error err = fill(buf_.size() - start_ + 1); err && !err.Is(kUnexpectedEOF)) {
          return binding.Explain(err);
        }
      }
      if (buf_.size() - start_ > kMaxResponseBody) {
        return Errorf("response body larger than {} bytes", kMaxResponseBody);
      }
      body = std::vector<uint8_t>(buf_.begin() + static_cast<ptrdiff_t>(start_), buf_.end());
      start_ = buf_.size();
    }
    if (!body) body = binding.Explain(body.error());
  }
  (void)conn_->SetDeadline(kNoDeadline);
  return body;
}

Result<std::vector<uint8_t>> H1Conn::readChunked() {
  std::vector<uint8_t> body;
  for (;;) {
    Result<std::string> size_line = readLine(kMaxHeaderLine);
    if (!size_line) return size_line.error();
    // "1a;x=1" gives "1a", which is 26 bytes; fill then waits for 28 and start_ moves past the
    // CRLF as well.
    std::string_view hex = trim(std::string_view(*size_line).substr(0, size_line->find(';')));
    size_t size = 0;
    auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
    if (hex.empty() || ec != std::errc() || p != hex.data() + hex.size()) return kMalformed;
    if (size == 0) break;
    // Compared this way round: a chunk size near the top of size_t would wrap the sum.
    if (size > kMaxResponseBody - body.size()) {
      return Errorf("response body larger than {} bytes", kMaxResponseBody);
    }
    if (Error err = fill(size + 2)) return err;
    auto begin = buf_.begin() + static_cast<ptrdiff_t>(start_);
    body.insert(body.end(), begin, begin + static_cast<ptrdiff_t>(size));
    start_ += size + 2;  // the data and its CRLF
  }
  for (;;) {  // trailer fields up to the empty line
    // Trailers are read and dropped so that start_ stands at the next response.
    Result<std::string> line = readLine(kMaxHeaderLine);
    if (!line) return line.error();
    if (line->empty()) return body;
  }
}

}  // namespace korvel::dns
