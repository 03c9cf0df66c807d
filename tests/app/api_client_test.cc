/*
 * Tests the API client over real HTTP against several kinds of peer: the backend program itself, a
 * scripted server for replies that program does not give, a port that refuses connections and a
 * listener that never answers. Scripted handlers capture local variables by reference, so a test
 * changes the status or body between requests without registering a new handler. Most checks
 * compare complete error messages, so the wording is part of what is tested. Where the tail of a
 * message comes from the transport, the tests compare its start or look for time-out words.
 */
#include "app/api_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/tcp_listener.h"
#include "platform/tcp_socket.h"
#include "tests/support/backend_process.h"
#include "tests/support/refusing_port.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/temp_dir.h"

namespace korvel::app {
namespace {

using testing::BackendProcess;
using testing::ScriptedHttpServer;

// Returns the first n characters and not a yes or no. A text shorter than n comes back whole, so
// the comparison fails and prints it instead of throwing.
std::string startsWith(const std::string& text, size_t n) { return text.substr(0, n); }

// The real backend with two servers in its list.
class APIClientBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(temp_.path() / "servers.json")
        << R"([{"id":"ch-1","country":"Switzerland","flag":"\ud83c\udde8\ud83c\udded",)"
        << R"("city":"Z\u00fcrich","config":"ss://key@127.0.0.1:9000"},)"
        << R"({"id":"us-2","country":"USA","flag":"x","city":"Boston","config":"c"}])";
    auto backend = BackendProcess::Start({KORVEL_BACKEND_BIN, (temp_.path() / "b.db").string(),
                                          (temp_.path() / "servers.json").string()});
    // A fatal failure in SetUp keeps the test body from running, so backend_ is not used while
    // empty.
    ASSERT_TRUE(backend.ok()) << backend.error().Message();
    backend_ = std::move(*backend);
  }

  // Declared before backend_ and so destroyed after it: the directory with the database outlives
  // the process object.
  testing::TempDir temp_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(APIClientBackendTest, RegisterSignsInAndTheTokenOpensTheServerList) {
  APIClient client(backend_->BaseURL());
  auto auth = client.Register("Someone@Example.com", "long enough");
  ASSERT_TRUE(auth.ok()) << auth.error().Message();
  EXPECT_FALSE(auth->Token.empty());
  // The address comes back with the capitals it was typed with.
  EXPECT_EQ(auth->User.Email, "Someone@Example.com");
  // Registering also stores the token in the client, which is why GetServers works without a
  // separate login.
  EXPECT_EQ(client.Token(), auth->Token);

  auto servers = client.GetServers();
  ASSERT_TRUE(servers.ok()) << servers.error().Message();
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].City, "Z\xC3\xBCrich");
  EXPECT_EQ((*servers)[0].Flag, "\xF0\x9F\x87\xA8\xF0\x9F\x87\xAD");
  EXPECT_EQ((*servers)[1].ID, "us-2");

  auto user = client.ValidateToken(auth->Token);
  ASSERT_TRUE(user.ok());
  // The user is made up from the token alone: the ID is the token and the email stays empty.
  EXPECT_EQ(user->ID, auth->Token);
  EXPECT_EQ(user->Email, "");
}

TEST_F(APIClientBackendTest, RefusalsCarryTheBackendsReason) {
  APIClient client(backend_->BaseURL());
  ASSERT_TRUE(client.Register("a@example.com", "long enough").ok());

  EXPECT_EQ(client.Register("a@example.com", "long enough").error().Message(),
            "registration failed: email already registered");
  EXPECT_EQ(client.Login("a@example.com", "wrong password").error().Message(),
            "login failed: invalid email or password");
  EXPECT_EQ(client.ValidateToken("made-up").error().Message(), "token invalid");
  // ValidateToken stores the token even when it is refused. The request after it therefore goes
  // out with "made-up" and is turned down as well.
  EXPECT_EQ(client.Token(), "made-up");
  EXPECT_EQ(client.GetServers().error().Message(), "unauthorized: please login again");
}

// Replies that the real backend never gives.
class APIClientScriptedTest : public ::testing::Test {
 protected:
  ScriptedHttpServer server_;
  ScriptedHttpServer& on() { return server_; }
  // Starts the server and then reads its address, so handlers are registered through on() before
  // this is called.
  APIClient client() {
    server_.Start();
    return APIClient(server_.BaseURL());
  }
};

TEST_F(APIClientScriptedTest, A200RegisterIsFollowedByExactlyOneLoginWithTheSameBody) {
  // The reply is not valid JSON on purpose: with status 200 the body of a registration is not
  // read.
  on().Post("/register",
            [](const auto&, auto& res) { res.set_content("not json {", "text/plain"); });
  // Field names match without regard to case ("TOKEN", "Id"), and a second JSON value after the
  // first is ignored.
  on().Post("/login", [](const auto&, auto& res) {
    res.set_content(R"({"TOKEN":"t1","user":{"Id":"u1","email":"a@b.c"}} {"second":1})",
                    "application/json");
  });
  APIClient c = client();
  auto auth = c.Register("a@b.c", "p<&>\"");
  ASSERT_TRUE(auth.ok()) << auth.error().Message();
  EXPECT_EQ(auth->Token, "t1");
  EXPECT_EQ(auth->User.ID, "u1");

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string body = R"({"email":"a@b.c","password":"p\u003c\u0026\u003e\""})";
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].body, body);
    EXPECT_EQ(requests[i].headers.find("Content-Type")->second, "application/json");
  }
  EXPECT_EQ(requests[0].path, "/register");
  EXPECT_EQ(requests[1].path, "/login");
}

TEST_F(APIClientScriptedTest, OnlyStatus200IsASuccessfulRegistration) {
  on().Post("/register", [](const auto&, auto& res) {
    res.status = 201;
    res.set_content("{\"created\": true}\n", "application/json");
  });
  APIClient c = client();
  // The reply's body goes into the message unchanged, including the newline at its end.
  EXPECT_EQ(c.Register("a@b.c", "p").error().Message(),
            "registration failed: {\"created\": true}\n");
  // One request in total shows that no login follows a refused registration.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(APIClientScriptedTest, LoginRepliesThatCannotBeRead) {
  std::string reply;
  int status = 200;
  on().Post("/login", [&](const auto&, auto& res) {
    res.status = status;
    res.set_content(reply, "application/json");
  });
  APIClient c = client();
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // An empty body gives "EOF" and one that stops inside a value gives "unexpected EOF". With a
  // status of 403 the body is not parsed but quoted as the reason.
  const Case cases[] = {
      {200, "", "failed to parse response: EOF"},
      {200, R"({"token":"t",)", "failed to parse response: unexpected EOF"},
      {200, "<html>", "failed to parse response: invalid character '<' in JSON input"},
      {200, R"({"token":5})",
       "failed to parse response: json: cannot unmarshal number into field "
       "APIAuthResponse.token of type string"},
      {403, "go away", "login failed: go away"},
  };
  for (const Case& tc : cases) {
    status = tc.status;
    reply = tc.body;
    auto auth = c.Login("a@b.c", "p");
    ASSERT_FALSE(auth.ok()) << tc.body;
    EXPECT_EQ(auth.error().Message(), tc.want);
  }
  // None of the failed logins left a token behind.
  EXPECT_EQ(c.Token(), "");
}

TEST_F(APIClientScriptedTest, ServerListStatusesAndBodies) {
  std::string reply;
  int status = 200;
  on().Get("/servers", [&](const auto&, auto& res) {
    res.status = status;
    res.set_content(reply, "application/json");
  });
  APIClient c = client();
  // Stores the token for the requests below. The body is still empty here, which does not matter
  // as only the status counts.
  ASSERT_TRUE(c.ValidateToken("secret token").ok());
  struct Case {
    int status;
    std::string body;
    std::string want;  // empty: success
  };
  // 401 has a message of its own, while 302 and 500 are reported by number and without the body.
  // The last case succeeds: names in capitals match and text after the array is ignored.
  const Case cases[] = {
      {401, "", "unauthorized: please login again"},
      {500, "boom", "server error: 500"},
      {302, "", "server error: 302"},
      {200, R"({"id":"x"})", "json: cannot unmarshal object into value of type []APIServer"},
      {200, R"(["x"])", "json: cannot unmarshal string into value of type APIServer"},
      {200, "[", "unexpected EOF"},
      {200, R"([{"ID":"a","CITY":"b"}] trailing)", ""},
  };
  for (const Case& tc : cases) {
    status = tc.status;
    reply = tc.body;
    auto servers = c.GetServers();
    if (tc.want.empty()) {
      ASSERT_TRUE(servers.ok()) << servers.error().Message();
      EXPECT_EQ(servers->at(0).City, "b");
    } else {
      ASSERT_FALSE(servers.ok()) << tc.body;
      EXPECT_EQ(servers.error().Message(), tc.want);
    }
  }
  // Covers the validation request too. The header holds the bare token, with no scheme word such
  // as "Bearer" before it.
  for (const auto& request : server_.Requests()) {
    EXPECT_EQ(request.headers.find("Authorization")->second, "secret token");
  }
}

TEST_F(APIClientScriptedTest, ValidateTokenAcceptsOnlyStatus200AndIgnoresTheBody) {
  int status = 200;
  on().Get("/servers", [&](const auto&, auto& res) {
    res.status = status;
    res.set_content("not json", "text/plain");
  });
  APIClient c = client();
  EXPECT_EQ(c.ValidateToken("tok")->ID, "tok");
  // 204 is also a success in HTTP, yet it does not count as a valid token.
  status = 204;
  EXPECT_EQ(c.ValidateToken("tok").error().Message(), "token invalid");
}

// The message is "token invalid" for both groups, so a caller has to use Is(kTokenRejected) to
// tell a refused token from a failing backend.
TEST_F(APIClientScriptedTest, OnlyClientErrorsRejectTheToken) {
  int status = 401;
  on().Get("/servers", [&](const auto&, auto& res) { res.status = status; });
  APIClient c = client();
  for (int rejecting : {401, 403, 400, 404}) {
    status = rejecting;
    Error err = c.ValidateToken("tok").error();
    EXPECT_EQ(err.Message(), "token invalid");
    EXPECT_TRUE(err.Is(kTokenRejected)) << rejecting;
  }
  // A backend in trouble has not judged the token.
  for (int failing : {500, 502, 503}) {
    status = failing;
    Error err = c.ValidateToken("tok").error();
    EXPECT_EQ(err.Message(), "token invalid");
    EXPECT_FALSE(err.Is(kTokenRejected)) << failing;
  }
}

TEST_F(APIClientScriptedTest, BaseURLEndingInSlashGivesDoubleSlashPaths) {
  // The path is appended to the base URL as it stands, so a base ending in "/" asks for "//login".
  // The server is started by hand because client() would use the address without the extra slash.
  server_.Post("//login", [](const auto&, auto& res) {
    res.set_content(R"({"token":"t","user":{"id":"i","email":"e"}})", "application/json");
  });
  server_.Start();
  APIClient c(server_.BaseURL() + "/");
  ASSERT_TRUE(c.Login("e", "p").ok());
  EXPECT_EQ(server_.Requests().at(0).path, "//login");
}

TEST(APIClientUnreachable, TransportFailuresAndBadURLs) {
  testing::RefusingPort refusing;
  std::string base = "http://" + refusing.Address();

  APIClient client(base);
  std::string post_register = "connection error: Post \"" + base + "/register\": ";
  std::string post_login = "connection error: Post \"" + base + "/login\": ";
  std::string get_servers = "Get \"" + base + "/servers\": ";
  // Only the start is compared, since the rest of the message is the transport's own wording.
  std::string err = client.Register("a@b.c", "p").error().Message();
  EXPECT_EQ(startsWith(err, post_register.size()), post_register) << err;
  err = client.Login("a@b.c", "p").error().Message();
  EXPECT_EQ(startsWith(err, post_login.size()), post_login) << err;
  err = client.GetServers().error().Message();
  // 18 is the length of "connection error: ", which GetServers puts before the transport's
  // message.
  EXPECT_EQ(startsWith(err, 18 + get_servers.size()), "connection error: " + get_servers) << err;
  // ValidateToken passes the transport's message on without that prefix.
  err = client.ValidateToken("t").error().Message();
  EXPECT_EQ(startsWith(err, get_servers.size()), get_servers) << err;

  APIClient bad("::bad");
  // The quoted URL already contains the start of "/servers", so the path is joined on before
  // parsing: 7 characters of parse " and then 9 of the URL. GetServers adds no prefix to a parse
  // error, whereas Login does, which makes 18 + 6 = 24 characters below.
  EXPECT_EQ(startsWith(bad.GetServers().error().Message(), 16), "parse \"::bad/ser");
  EXPECT_EQ(startsWith(bad.Login("a", "b").error().Message(), 24), "connection error: parse ");
}

}  // namespace
}  // namespace korvel::app

namespace korvel::app {
namespace {

// A listening loopback socket that never accepts: the kernel completes the
// handshake and takes the request, and no answer ever comes. With a backlog of
// 0 and one connection already queued, later handshakes never complete either.
class SilentListener {
 public:
  explicit SilentListener(int backlog) {
    auto listener = platform::TcpListener::Listen("127.0.0.1:0", backlog);
    // A constructor cannot use ASSERT, which returns from the function. After a failure listener_
    // stays empty and address() gives an empty string.
    EXPECT_TRUE(listener.ok()) << listener.error().Message();
    if (listener.ok()) listener_ = std::move(*listener);
  }
  // Takes the one place of a backlog-0 queue.
  void FillQueue() {
    auto filler = platform::TcpSocket::Dial(Context::Background(), address());
    ASSERT_TRUE(filler.ok()) << filler.error().Message();
    // Kept as a member so that the connection stays open and goes on occupying the queue.
    filler_ = std::move(*filler);
  }
  std::string BaseURL() const { return "http://" + address(); }

 private:
  std::string address() const { return listener_ ? listener_->LocalEndpoint().String() : ""; }

  std::unique_ptr<platform::TcpListener> listener_;
  std::unique_ptr<platform::TcpSocket> filler_;
};

// The limits are short here so that the test stays fast; what is checked is
// that each request ends with the transport's error, not when.
TEST(APIClientLimits, ABackendThatNeverAnswersEndsEveryRequestWithAConnectionError) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::string name;
    bool fill_queue;  // the handshake never completes: the connect limit ends it
    RequestLimits limits;
  };
  // The first limit is for connecting and the second ends a request that has connected. The one
  // not under test is 60 seconds, so the one of 300 milliseconds is what ends the request.
  const Case cases[] = {
      {"accepted, never answered", false, {seconds(60), milliseconds(300)}},
      {"never accepted", true, {milliseconds(300), seconds(60)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The four requests below each may leave a connection that nobody accepts. A backlog of 8 has
    // room for them all, so their handshakes still complete.
    SilentListener backend(c.fill_queue ? 0 : 8);
    if (c.fill_queue) backend.FillQueue();
    std::string base = backend.BaseURL();
    APIClient client(base, c.limits);
    // curl words a time-out in several ways ("Timeout was reached", "Connection
    // timeout after …", "Operation timed out after …"), depending on which step
    // of the connect the limit hits.
    auto mentionsTimeOut = [](std::string text) {
      // Lower case lets one search find both "Timeout" and "timeout". The parameter is unsigned
      // char because tolower is undefined for negative values.
      std::transform(text.begin(), text.end(), text.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      return text.find("timeout") != std::string::npos ||
             text.find("timed out") != std::string::npos;
    };

    std::string err = client.Login("a@b.c", "p").error().Message();
    EXPECT_TRUE(err.starts_with("connection error: Post \"" + base + "/login\": ")) << err;
    EXPECT_TRUE(mentionsTimeOut(err)) << err;
    err = client.Register("a@b.c", "p").error().Message();
    EXPECT_TRUE(err.starts_with("connection error: Post \"" + base + "/register\": ")) << err;
    err = client.GetServers().error().Message();
    EXPECT_TRUE(err.starts_with("connection error: Get \"" + base + "/servers\": ")) << err;
    EXPECT_TRUE(mentionsTimeOut(err)) << err;
    // A time-out says nothing about the token, so the error must not count as a rejection. As with
    // a refused connection, the message has no "connection error: " before it.
    Error invalid = client.ValidateToken("t").error();
    EXPECT_TRUE(invalid.Message().starts_with("Get \"" + base + "/servers\": "))
        << invalid.Message();
    EXPECT_FALSE(invalid.Is(kTokenRejected));
  }
}

}  // namespace
}  // namespace korvel::app
