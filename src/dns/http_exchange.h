#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace korvel::dns {

// How long a sent request may wait for the response's header.
inline constexpr Duration kResponseHeaderTimeout = std::chrono::seconds(20);
// The largest response body read: a DNS message never exceeds 65535 bytes.
inline constexpr size_t kMaxResponseBody = 65535;

// One POST of a DNS message.
struct HTTPRequest {
  std::string Authority;  // host[:port] for the Host header or :authority
  std::string Path;
  std::vector<uint8_t> Body;
};

// A response whose header has arrived. Destroying it before its body has been
// read abandons the body (the HTTP/2 stream is reset, an HTTP/1.1 connection is
// not reused).
class HTTPResponse {
 public:
  virtual ~HTTPResponse() = default;
  virtual int Status() const = 0;
  // The whole body; at most kMaxResponseBody bytes.
  virtual Result<std::vector<uint8_t>> ReadBody(const Context& ctx) = 0;
};

using HTTPResponsePtr = std::unique_ptr<HTTPResponse>;

// "timeout awaiting response headers" once kResponseHeaderTimeout has passed.
extern const Error kHeaderTimeout;

}  // namespace korvel::dns
