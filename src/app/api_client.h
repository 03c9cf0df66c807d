#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// The client of the backend's REST API. One instance is shared by all page
// calls; the token is guarded by a lock.
class APIClient {
 public:
  explicit APIClient(std::string base_url) : base_url_(std::move(base_url)) {}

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

  const std::string base_url_;
  mutable std::mutex mu_;
  std::string token_;
};

}  // namespace korvel::app
