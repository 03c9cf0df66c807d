/*
 * Answers the desktop app's sign-in requests over HTTP and leaves the account work to the user
 * store. Each handler checks what the client sent, calls the store and turns the outcome into one
 * reply: JSON with status 200, a plain-text refusal for a known cause, or a bare 500 for the rest.
 * POST /login hands out the token that GET /servers later requires.
 */
#include "backend/handlers.h"

#include "backend/credentials.h"
#include "base/logger.h"

namespace korvel::backend {
namespace {

constexpr char kTextType[] = "text/plain; charset=utf-8";
constexpr char kJsonType[] = "application/json";

void refuse(httplib::Response& res, int status, std::string_view reason) {
  res.status = status;
  res.set_content(std::string(reason), kTextType);
}

void internalError(httplib::Response& res, const Error& err) {
  // The details stay in the server's log.
  Logf("[Backend] internal error: {}", err);
  refuse(res, 500, "internal server error");
}

void replyJson(httplib::Response& res, const Json& body) {
  res.status = 200;
  res.set_content(JsonMarshal(body), kJsonType);
}

// The client sends the bare token; "Bearer <token>" is accepted too.
std::string tokenOf(const httplib::Request& req) {
  std::string value = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The match is case-sensitive and something must follow the prefix: "Bearer abc" gives "abc",
  // while "Bearer " alone is returned whole and looked up as a token.
  if (value.size() > kBearer.size() && value.compare(0, kBearer.size(), kBearer) == 0) {
    return value.substr(kBearer.size());
  }
  return value;
}

// Built member by member, so a field added to Account reaches clients only when it is added here
// too.
Json accountJson(const Account& account) {
  Json json = Json::object();
  json["id"] = account.id;
  json["email"] = account.email;
  return json;
}

}  // namespace

// The handlers keep a reference to `store`, so it must outlive the server. They run on the
// server's worker threads, possibly at the same time, and rely on the store's own locking.
void InstallRoutes(httplib::Server& server, UserStore& store, Json server_list) {
  server.Post("/register", [&store](const httplib::Request& req, httplib::Response& res) {
    auto credentials = ParseCredentials(req.body);
    if (!credentials.ok()) return refuse(res, 400, credentials.error().Message());
    auto account = store.Register(credentials->email, credentials->password);
    if (!account.ok()) {
      if (account.error().Is(kEmailTaken)) return refuse(res, 409, account.error().Message());
      return internalError(res, account.error());
    }
    replyJson(res, accountJson(*account));
  });

  server.Post("/login", [&store](const httplib::Request& req, httplib::Response& res) {
    auto credentials = ParseCredentials(req.body);
    if (!credentials.ok()) return refuse(res, 400, credentials.error().Message());
    auto account = store.Authenticate(credentials->email, credentials->password);
    if (!account.ok()) {
      if (account.error().Is(kInvalidCredentials)) {
        return refuse(res, 401, account.error().Message());
      }
      return internalError(res, account.error());
    }
    auto token = store.IssueToken(*account);
    // Without a stored token the client could not use its sign-in, so this fails the whole login.
    if (!token.ok()) return internalError(res, token.error());
    Json body = Json::object();
    body["token"] = *token;
    body["user"] = accountJson(*account);
    replyJson(res, body);
  });

  server.Get("/servers", [&store, list = std::move(server_list)](const httplib::Request& req,
                                                                 httplib::Response& res) {
    std::string token = tokenOf(req);
    // A missing header reads as an empty string and is refused here without a query.
    if (token.empty()) return refuse(res, 401, "missing token");
    auto account = store.AccountForToken(token);
    if (!account.ok()) {
      if (account.error().Is(kUnknownToken)) return refuse(res, 401, "invalid token");
      return internalError(res, account.error());
    }
    replyJson(res, list);
  });
}

}  // namespace korvel::backend
