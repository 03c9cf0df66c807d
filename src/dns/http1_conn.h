#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dns/http_exchange.h"
#include "transport/interfaces.h"

namespace korvel::dns {

// A client HTTP/1.1 connection over a stream that already speaks TLS: one
// request at a time, kept alive for the next one when the server allows it.
class H1Conn : public std::enable_shared_from_this<H1Conn> {
 public:
  // Gets the connection back once a response has been read completely (and the
  // connection may carry another request) or abandoned (then `reusable` is false).
  using ReleaseFunc = std::function<void(std::shared_ptr<H1Conn>, bool reusable)>;

  explicit H1Conn(transport::StreamConnPtr conn) : conn_(std::move(conn)) {}
  ~H1Conn() { Close(); }

  // Sends the request and reads the response header, at most
  // kResponseHeaderTimeout and as long as `ctx` lasts.
  Result<HTTPResponsePtr> RoundTrip(const Context& ctx, const HTTPRequest& request,
                                    ReleaseFunc release);
  void Close() { (void)conn_->Close(); }

 private:
  friend class H1Response;
  // Makes sure `buf_` holds at least `n` unread bytes.
  Error fill(size_t n);
  Result<std::string> readLine(size_t limit);
  Result<std::vector<uint8_t>> readBody(const Context& ctx);
  Result<std::vector<uint8_t>> readChunked();

  transport::StreamConnPtr conn_;
  std::vector<uint8_t> buf_;  // read from conn_, not yet used: [start_, end)
  size_t start_ = 0;
  bool eof_ = false;

  // From the current response's header.
  long long content_length_ = -1;
  bool chunked_ = false;
  bool close_after_ = false;
};

}  // namespace korvel::dns
