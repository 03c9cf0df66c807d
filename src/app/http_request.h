#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace korvel::app {

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with POST
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Checks that `url` is an absolute http or https URL; the error names it:
// `parse "URL": bad scheme`.
Error CheckURL(const std::string& url);

// Sends one request and reads the whole reply, following redirects as browsers
// do (a POST answered with 301, 302 or 303 becomes a GET). No time-out is set.
// A request that cannot be sent fails with `Post "URL": <reason>`.
Result<HttpResponse> SendHttpRequest(const HttpRequest& request);

}  // namespace korvel::app
