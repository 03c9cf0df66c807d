#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace korvel::app {

// How long one request may take. A backend that accepts the connection and never
// answers must not hold the page for ever.
struct RequestLimits {
  Duration connect = std::chrono::seconds(10);  // until the connection stands
  Duration total = std::chrono::seconds(30);    // the whole exchange, redirects included
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with POST
  RequestLimits limits;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Checks that `url` is an absolute http or https URL; the error names it:
// `parse "URL": bad scheme`.
Error CheckURL(const std::string& url);

// Sends one request and reads the whole reply, following redirects as browsers
// do (a POST answered with 301, 302 or 303 becomes a GET), within the request's
// limits. A request that cannot be sent, or that runs out of time, fails with
// `Post "URL": <reason>`.
Result<HttpResponse> SendHttpRequest(const HttpRequest& request);

}  // namespace korvel::app
