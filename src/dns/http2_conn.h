#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "dns/http_exchange.h"
#include "transport/interfaces.h"

struct nghttp2_session;

namespace korvel::dns {

struct H2Stream;

// A client HTTP/2 connection (nghttp2) over a stream that already speaks TLS.
// Any number of requests share it at once. A task of its own reads the
// connection and feeds nghttp2; writes happen on whichever thread has output
// ready, one at a time. The connection ends when the peer closes it, sends
// GOAWAY, or it is closed; requests still waiting then fail.
class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  // Starts the session (preface and SETTINGS) and the reader task.
  static Result<std::shared_ptr<H2Conn>> Start(transport::StreamConnPtr conn);
  ~H2Conn();

  // Sends the request and waits for the response header, at most
  // kResponseHeaderTimeout and as long as `ctx` lasts.
  Result<HTTPResponsePtr> RoundTrip(const Context& ctx, const HTTPRequest& request);

  // Whether new requests may still be sent on it.
  bool Usable() const;
  void Close();

 private:
  friend struct H2Callbacks;
  friend class H2Response;
  explicit H2Conn(transport::StreamConnPtr conn);
  void readLoop();
  // Sends what nghttp2 has queued; a failed write ends the connection.
  void flush();
  // Ends the connection: every open stream fails with `err`.
  void fail(const Error& err);
  void resetStream(int32_t id);

  transport::StreamConnPtr conn_;
  std::mutex write_mu_;    // one writer at a time, frames in nghttp2's order
  mutable std::mutex mu_;  // the session and the streams; never held during I/O
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  Error failed_;  // set once the connection has ended
  bool goaway_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace korvel::dns
