/*
 * Sends the backend's sign-in and server list requests and turns the JSON replies into structs.
 * Login stores the token it receives, GetServers sends the stored one, and ValidateToken replaces
 * it with a token from outside. The lock covers only reading or writing token_ and is never held
 * during a request, so a slow backend does not block Token().
 */
#include "app/api_client.h"

#include "app/http_request.h"
#include "base/json.h"

namespace korvel::app {

const Error kTokenRejected = Error::New("token invalid");

namespace {

Result<APIAuthResponse> parseAuthResponse(std::string_view body) {
  auto json = JsonDecodeFirst(body);
  if (!json.ok()) return json.error();
  APIAuthResponse reply;
  JsonObjectReader reader(*json, "APIAuthResponse");
  reader.String("token", reply.Token);
  // A reply without a user object is accepted and leaves the id and address empty.
  if (const Json* user = reader.Member("user")) {
    JsonObjectReader user_reader(*user, "APIUser");
    user_reader.String("id", reply.User.ID);
    user_reader.String("email", reply.User.Email);
    if (user_reader.error()) return user_reader.error();
  }
  if (reader.error()) return reader.error();
  return reply;
}

Result<std::vector<APIServer>> parseServers(std::string_view body) {
  auto json = JsonDecodeFirst(body);
  if (!json.ok()) return json.error();
  std::vector<APIServer> servers;
  // A JSON null counts as an empty list; other values that are not arrays are a type error.
  if (json->is_null()) return servers;
  if (!json->is_array()) return JsonTypeError(*json, "value of type []APIServer");
  for (const Json& entry : *json) {
    APIServer server;
    JsonObjectReader reader(entry, "APIServer");
    reader.String("id", server.ID);
    reader.String("country", server.Country);
    reader.String("flag", server.Flag);
    reader.String("city", server.City);
    reader.String("config", server.Config);
    // One faulty entry fails the whole list, so callers never receive part of it.
    if (reader.error()) return reader.error();
    servers.push_back(std::move(server));
  }
  return servers;
}

}  // namespace

std::string APIClient::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::string APIClient::credentialsBody(std::string_view email, std::string_view password) const {
  Json body = Json::object();
  body["email"] = std::string(email);
  body["password"] = std::string(password);
  return JsonMarshal(body);
}

Result<HttpResponse> APIClient::send(std::string method, std::string path,
                                     std::vector<std::pair<std::string, std::string>> headers,
                                     std::optional<std::string> body) const {
  return SendHttpRequest(
      {std::move(method), base_url_ + path, std::move(headers), std::move(body), limits_});
}

Result<APIAuthResponse> APIClient::Register(std::string_view email, std::string_view password) {
  auto reply = send("POST", "/register", {{"Content-Type", "application/json"}},
                    credentialsBody(email, password));
  if (!reply.ok()) return Wrapf(reply.error(), "connection error");
  if (reply->status != 200) return Errorf("registration failed: {}", reply->body);
  // The body of the registration reply is not parsed: the token comes from this second request. An
  // error from here can therefore mean that the account exists but signing in failed.
  return Login(email, password);
}

Result<APIAuthResponse> APIClient::Login(std::string_view email, std::string_view password) {
  auto reply = send("POST", "/login", {{"Content-Type", "application/json"}},
                    credentialsBody(email, password));
  if (!reply.ok()) return Wrapf(reply.error(), "connection error");
  if (reply->status != 200) return Errorf("login failed: {}", reply->body);
  auto auth = parseAuthResponse(reply->body);
  if (!auth.ok()) return Wrapf(auth.error(), "failed to parse response");
  std::lock_guard lock(mu_);
  // Reached only once the reply has parsed, so a failed login leaves the earlier token in place.
  token_ = auth->Token;
  return auth;
}

Result<std::vector<APIServer>> APIClient::GetServers() {
  // Checked ahead of sending so that a malformed base URL is reported as it is, without the
  // "connection error" prefix.
  if (Error err = CheckURL(base_url_ + "/servers")) return err;
  auto reply = send("GET", "/servers", {{"Authorization", Token()}});
  if (!reply.ok()) return Wrapf(reply.error(), "connection error");
  if (reply->status == 401) return Error::New("unauthorized: please login again");
  if (reply->status != 200) return Errorf("server error: {}", reply->status);
  return parseServers(reply->body);
}

Result<APIUser> APIClient::ValidateToken(const std::string& token) {
  {
    std::lock_guard lock(mu_);
    token_ = token;
  }
  // Sends the argument rather than token_, so a Login running at the same time cannot change which
  // token is being checked.
  auto reply = send("GET", "/servers", {{"Authorization", token}});
  if (!reply.ok()) return reply.error();
  // A 401 or 404 returns kTokenRejected itself, which Is() recognises; a 503 or 204 falls to the
  // next line, whose new error only shares the text.
  if (reply->status >= 400 && reply->status < 500) return kTokenRejected;
  if (reply->status != 200) return Error::New(kTokenRejected.Message());
  return APIUser{token, ""};
}

}  // namespace korvel::app
