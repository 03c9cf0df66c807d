#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/http_request.h"
#include "base/result.h"

namespace korvel::app {

struct APIUser {
  std::string ID;     // "id"
  std::string Email;  // "email"
};

// The reply to a successful sign-in.
struct APIAuthResponse {
  std::string Token;  // "token"
  APIUser User;       // "user"
};

// One entry of the backend's server list.
struct APIServer {
  std::string ID;       // "id"
  std::string Country;  // "country"
  std::string Flag;     // "flag"
  std::string City;     // "city"
  std::string Config;   // "config"
};

// ValidateToken's "token invalid" when the backend answered with a client error
// (4xx): it has seen the token and refused it. Any other non-200 answer gives an
// error with the same text but without this identity, since a backend in trouble
// says nothing about the token.
extern const Error kTokenRejected;

// The client of the backend's REST API. One instance is shared by all page
// calls; the token is guarded by a lock. Every request runs within `limits`.
class APIClient {
 public:
  explicit APIClient(std::string base_url, RequestLimits limits = {})
      : base_url_(std::move(base_url)), limits_(limits) {}

  const std::string& BaseURL() const { return base_url_; }
  std::string Token() const;

  // POST /register; on status 200, signs in with the same credentials.
  Result<APIAuthResponse> Register(std::string_view email, std::string_view password);
  // POST /login; keeps the token it returns.
  Result<APIAuthResponse> Login(std::string_view email, std::string_view password);
  // GET /servers with the stored token.
  Result<std::vector<APIServer>> GetServers();
  // Makes `token` the client's token and checks it with GET /servers. The user
  // returned carries the token as its id.
  Result<APIUser> ValidateToken(const std::string& token);

 private:
  std::string credentialsBody(std::string_view email, std::string_view password) const;
  Result<HttpResponse> send(std::string method, std::string path,
                            std::vector<std::pair<std::string, std::string>> headers,
                            std::optional<std::string> body = std::nullopt) const;

  const std::string base_url_;
  const RequestLimits limits_;
  mutable std::mutex mu_;
  std::string token_;
};

}  // namespace korvel::app
