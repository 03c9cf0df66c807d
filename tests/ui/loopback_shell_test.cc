// The loopback shell over real HTTP, with the real App signed in to a real
// korvel-backend.
#include "shell/loopback_shell.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "app/app.h"
#include "app/operations.h"
#include "base/json.h"
#include "tests/support/backend_process.h"
#include "tests/support/temp_dir.h"

namespace korvel::shell {
namespace {

using korvel::testing::BackendProcess;
using korvel::testing::ScopedEnv;
using korvel::testing::TempDir;

// Runs the loopback shell on a thread and talks to it over HTTP, checking page files, operations,
// token, host and origin checks, window calls and shutdown. This first fixture starts a backend
// process, writes its URL into the config the App reads, and sends operation calls through call()
// with the headers of withToken(). The fixtures further down need no backend: one hands Listen a
// PagePresence, which adds the window calls, the other leaves it out. The order is Listen, Serve
// on its own thread, requests, Stop, join, and only then a look at what Serve returned.
class LoopbackShellTest : public ::testing::Test {
 protected:
  // The order matters: the backend comes first because its URL goes into the config file, and the
  // file and hooks are ready before Serve runs. A failed ASSERT leaves only SetUp; gtest then
  // skips the test body but still runs TearDown.
  void SetUp() override {
    auto backend =
        BackendProcess::Start({KORVEL_BACKEND_BIN, (dir_.path() / "backend.db").string(), ""});
    ASSERT_TRUE(backend.ok()) << backend.error().Message();
    backend_ = std::move(*backend);
    // An ofstream creates the file but not its parent directories, so they must exist first.
    std::filesystem::create_directories(dir_.path() / "config" / "KorvelVPN");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the App can read it.
    std::ofstream(dir_.path() / "config" / "KorvelVPN" / "config.json")
        << R"({"backend_url": ")" << backend_->BaseURL() << R"("})";

    settings_.on_startup = [this] { app_.startup(); };
    // Startup is waited for before shutdown, so the two do not overlap when a short test stops the
    // shell early. The flag is set last, so it also shows that both calls returned.
    settings_.on_shutdown = [this] {
      app_.WaitForStartup();
      app_.shutdown();
      shut_down_ = true;
    };
    settings_.bound = &operations_;
    // Port 0 lets the system pick a free port, so test runs side by side do not collide; port()
    // tells which one it was.
    auto shell = LoopbackShell::Listen("127.0.0.1", 0, settings_);
    ASSERT_TRUE(shell.ok()) << shell.error().Message();
    shell_ = std::move(*shell);
    // Serve blocks until Stop, hence the thread. Its result lands in served_, which the test
    // thread may read only after the join.
    server_ = std::thread([this] { served_ = shell_->Serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", shell_->port());
  }

  // shell_ is null when SetUp gave up early; the thread was not started then, and joining it would
  // throw.
  void TearDown() override {
    if (shell_) {
      shell_->Stop();
      // The join makes the server thread's write to served_ visible here, so both checks must come
      // after it.
      server_.join();
      EXPECT_FALSE(served_) << served_.Message();
      EXPECT_TRUE(shut_down_);
    }
  }

  // Headers is a multimap, so the token is added beside whatever the caller passed, such as a Host
  // or Origin of its own.
  httplib::Headers withToken(httplib::Headers headers = {}) {
    headers.emplace("Authorization", "Bearer " + shell_->token());
    return headers;
  }

  // Posts `body`, a JSON array of the operation's arguments, to /api/NAME. The result is false
  // when no response came back at all, so tests check it before reading the status.
  httplib::Result call(const std::string& name, const std::string& body,
                       const httplib::Headers& headers) {
    return client_->Post(("/api/" + name).c_str(), headers, body, "application/json");
  }

  // Needs a response whose body is a JSON object with an "error" member; the caller checks first
  // that there is a response.
  Json errorOf(const httplib::Result& res) { return JsonParse(res->body)->at("error"); }

  // Member order counts: config_home_ takes its path from dir_ and is set before app_ is built.
  // Destruction runs backwards, so the shell goes before the operations and App it uses, and the
  // directory goes last.
  TempDir dir_;
  ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  std::unique_ptr<BackendProcess> backend_;
  app::App app_;
  app::OperationTable operations_{app_};
  WindowSettings settings_;
  std::unique_ptr<LoopbackShell> shell_;
  std::thread server_;
  Error served_;
  std::atomic<bool> shut_down_{false};
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(LoopbackShellTest, URLCarriesTheBoundPortAndARandomToken) {
  std::smatch match;
  // Kept in a variable because `match` holds iterators into the string; a temporary would leave
  // them dangling, and regex_match does not accept one here.
  std::string url = shell_->URL();
  ASSERT_TRUE(std::regex_match(url, match,
                               std::regex(R"(http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))")))
      << url;
  EXPECT_EQ(match[1].str(), std::to_string(shell_->port()));
  EXPECT_NE(shell_->port(), 0);

  // A second shell can listen beside the first because port 0 gives it another port; the same
  // settings must still yield a different token.
  auto other = LoopbackShell::Listen("127.0.0.1", 0, settings_);
  ASSERT_TRUE(other.ok());
  EXPECT_NE((*other)->token(), shell_->token());
}

TEST_F(LoopbackShellTest, ServesThePageFilesWithoutAToken) {
  auto index = client_->Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("<title>korvel-premium</title>"), std::string::npos);
  EXPECT_NE(index->get_header_value("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);
  EXPECT_EQ(index->get_header_value("X-Content-Type-Options"), "nosniff");

  std::smatch match;
  // The backslash before the last quote keeps `)"` from ending the raw string early; to the regex
  // it is still a plain quote. The script's path is read from the page, so the test depends on no
  // particular file name.
  ASSERT_TRUE(std::regex_search(index->body, match, std::regex(R"(src="(/assets/[^"]+\.js)\")")));
  auto script = client_->Get(match[1].str().c_str());
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

  ASSERT_TRUE(
      std::regex_search(index->body, match, std::regex(R"(rel="icon"[^>]* href="([^"]+)\")")));
  auto icon = client_->Get(match[1].str().c_str());
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/svg+xml");

  // An unknown path must give 404 rather than fall back to the index page.
  auto missing = client_->Get("/favicon.ico");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(LoopbackShellTest, OperationsAnswerWithJSONOrTheErrorText) {
  auto nobody = call("GetCurrentUser", "[]", withToken());
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->status, 200);
  EXPECT_EQ(nobody->body, "null");
  EXPECT_EQ(nobody->get_header_value("Content-Type"), "application/json");

  auto registered = call("Register", R"(["ann@example.com","correct horse"])", withToken());
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->status, 200) << registered->body;
  Json user = *JsonParse(registered->body);
  EXPECT_EQ(user["email"], "ann@example.com");
  EXPECT_TRUE(user.contains("id"));
  EXPECT_TRUE(user.contains("createdAt"));

  auto current = call("GetCurrentUser", "", withToken());  // an empty body is no arguments
  ASSERT_TRUE(current);
  // Registering also signs the user in: the current user is the same JSON object that Register
  // returned.
  EXPECT_EQ(*JsonParse(current->body), user);

  auto servers = call("GetServers", "[]", withToken());
  ASSERT_TRUE(servers);
  EXPECT_EQ(servers->status, 200);
  EXPECT_EQ(call("IsConnected", "[]", withToken())->body, "false");

  auto wrong = call("Login", R"(["ann@example.com","wrong"])", withToken());
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 400);
  EXPECT_TRUE(errorOf(wrong).is_string());
  EXPECT_FALSE(errorOf(wrong).get<std::string>().empty());

  EXPECT_EQ(call("Logout", "[]", withToken())->body, "null");
  EXPECT_EQ(call("GetCurrentUser", "[]", withToken())->body, "null");
}

TEST_F(LoopbackShellTest, RefusesUnusableCalls) {
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  } cases[] = {
      {"Nope", "[]", 404, "unknown operation: Nope"},
      {"Login", "[\"a\"", 400, "request body: unexpected end of JSON input"},
      {"Login", R"({"email":"a"})", 400, "Login: arguments must be a JSON array"},
      {"Login", R"(["a"])", 400, "Login: expected 2 arguments, got 1"},
  };
  // The calls fail at different stages: an unknown name gives 404, `["a"` breaks off before its
  // closing bracket, an object parses but is no argument list, and `["a"]` has one argument where
  // Login takes two.
  for (const Case& c : cases) {
    auto res = call(c.name, c.body, withToken());
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(errorOf(res), c.error) << c.body;
  }

  // Token and operation name are good here, so the method alone causes the 405.
  auto get = client_->Get("/api/GetCurrentUser", withToken());
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->get_header_value("Allow"), "POST");
}

TEST_F(LoopbackShellTest, ChecksTokenHostAndOrigin) {
  std::string port = std::to_string(shell_->port());
  struct Case {
    std::string what;
    httplib::Headers headers;
    int status;
    std::string error;
  } cases[] = {
      {"no token", {}, 401, "missing or wrong token"},
      {"wrong token",
       {{"Authorization", "Bearer " + std::string(64, '0')}},
       401,
       "missing or wrong token"},
      {"foreign host", withToken({{"Host", "attacker.example:" + port}}), 403, "forbidden host"},
      {"foreign origin", withToken({{"Origin", "http://attacker.example"}}), 403,
       "forbidden origin"},
      {"origin of another port", withToken({{"Origin", "http://127.0.0.1:1"}}), 403,
       "forbidden origin"},
      {"own origin", withToken({{"Origin", "http://127.0.0.1:" + port}}), 200, ""},
      {"localhost",
       withToken({{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}), 200, ""},
  };
  for (const Case& c : cases) {
    auto res = call("IsConnected", "[]", c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    // An empty error marks a row that succeeds; its body is the operation's result and has no
    // "error" to read.
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(res), c.error) << c.what;
    }
  }

  // The page files are guarded by the Host check too.
  auto page = client_->Get("/", {{"Host", "attacker.example:" + port}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
}

// The shell of an app window: the page's check-in stream and Quit, guarded like
// the operations.
class AppWindowShellTest : public ::testing::Test {
 protected:
  // The fourth argument to Listen is what makes this the shell of an app window. No hooks are set,
  // so the App is neither started nor shut down.
  void SetUp() override {
    settings_.bound = &operations_;
    auto shell = LoopbackShell::Listen("127.0.0.1", 0, settings_, &presence_);
    ASSERT_TRUE(shell.ok()) << shell.error().Message();
    shell_ = std::move(*shell);
    server_ = std::thread([this] { served_ = shell_->Serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", shell_->port());
  }

  void TearDown() override {
    // A test may have stopped the shell already, so Stop has to bear a second call.
    shell_->Stop();
    server_.join();
    EXPECT_FALSE(served_) << served_.Message();
  }

  httplib::Headers withToken(httplib::Headers headers = {}) {
    headers.emplace("Authorization", "Bearer " + shell_->token());
    return headers;
  }

  // Opens a check-in stream and reads from it until `keep_reading` says stop,
  // which closes the connection the way a closing window does.
  httplib::Result checkIn(std::function<bool(std::string_view)> keep_reading) {
    httplib::Request req;
    req.method = "POST";
    req.path = "/window/alive";
    req.headers = withToken();
    req.body = "";
    // Returning false makes httplib abort the request and close the connection; returning true
    // keeps the stream open for the next chunk.
    req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      return keep_reading(std::string_view(data, n));
    };
    // A client of its own, as the page's stream is a connection of its own: one
    // httplib::Client runs one request at a time, so a shared one would hold a
    // concurrent Quit back until this stream ends.
    httplib::Client page("127.0.0.1", shell_->port());
    // Blocks until the stream ends, from either side. A stream broken off by the receiver gives a
    // false result.
    return page.send(req);
  }

  app::App app_;
  app::OperationTable operations_{app_};
  WindowSettings settings_;
  // Declared before shell_, which gets its address, so that it outlives the shell.
  PagePresence presence_{{std::chrono::seconds(60), std::chrono::milliseconds(50)}};
  std::unique_ptr<LoopbackShell> shell_;
  std::thread server_;
  Error served_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(AppWindowShellTest, TheURLTellsThePageItIsTheWindow) {
  EXPECT_TRUE(std::regex_match(
      shell_->URL(), std::regex(R"(http://127\.0\.0\.1:\d+/#token=[0-9a-f]{64}&window=app)")))
      << shell_->URL();
}

TEST_F(AppWindowShellTest, GuardsTheWindowCallsLikeOperations) {
  std::string port = std::to_string(shell_->port());
  struct Case {
    std::string what;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", {}, 401},
      {"wrong token", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
      {"foreign host", withToken({{"Host", "attacker.example:" + port}}), 403},
      {"foreign origin", withToken({{"Origin", "http://attacker.example"}}), 403},
  };
  // Both paths get all four refused headers, then a GET with a good token, so that only the method
  // is wrong in the last one.
  for (const char* path : {"/window/quit", "/window/alive"}) {
    for (const Case& c : cases) {
      auto res = client_->Post(path, c.headers, "", "text/plain");
      ASSERT_TRUE(res) << path << " " << c.what;
      EXPECT_EQ(res->status, c.status) << path << " " << c.what;
    }
    auto get = client_->Get(path, withToken());
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405) << path;
  }
  // None of them reached the presence: the program is still waiting for the page.
  presence_.Cancel();
  // Had a refused call counted as a quit or as a page coming and going, Wait would report that
  // instead of the cancellation.
  EXPECT_EQ(presence_.Wait(), PagePresence::Outcome::kCancelled);
}

TEST_F(AppWindowShellTest, AClosedStreamIsThePageGoing) {
  std::string first;
  auto res = checkIn([&](std::string_view chunk) {
    // Copies the bytes, since the view is only good during the callback.
    first = chunk;
    return false;
  });
  EXPECT_FALSE(res);  // we broke it off
  // In an event stream a line that starts with a colon is a comment, so this chunk delivers no
  // event to the page.
  EXPECT_EQ(first, ": alive\n\n");
  EXPECT_EQ(presence_.Wait(), PagePresence::Outcome::kPageGone);
}

TEST_F(AppWindowShellTest, QuitEndsTheWaitAndStopEndsOpenStreams) {
  std::atomic<int> turns{0};
  // The receiver keeps returning true, so this side does not end the stream; the thread finishes
  // only when the server does.
  std::thread page([&] {
    checkIn([&](std::string_view) {
      ++turns;
      return true;
    });
  });
  auto quit = client_->Post("/window/quit", withToken(), "", "text/plain");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 200);
  EXPECT_EQ(quit->body, "null");
  EXPECT_EQ(presence_.Wait(), PagePresence::Outcome::kQuit);
  // What the program does next: the open stream must not hold the server up.
  shell_->Stop();
  // Returns only once the check-in has ended, so a Stop that left the stream open would hang the
  // test here.
  page.join();
}

// A shell without an app window, bound to a fresh App's operations.
class PlainShellTest : public ::testing::Test {
 protected:
  // `operations` is already built when the constructor body runs, so its address can be handed out
  // here.
  PlainShellTest() { settings.bound = &operations; }
  app::App app;
  app::OperationTable operations{app};
  WindowSettings settings;
};

TEST_F(PlainShellTest, WithoutAnAppWindowThereAreNoWindowCalls) {
  auto shell = LoopbackShell::Listen("127.0.0.1", 0, settings);
  ASSERT_TRUE(shell.ok());
  EXPECT_EQ((*shell)->URL().find("window="), std::string::npos);
  std::thread server([&] { (void)(*shell)->Serve(); });
  httplib::Client client("127.0.0.1", (*shell)->port());
  // The token is right, so the 404 means that the path does not exist, not that access was
  // refused.
  auto quit = client.Post("/window/quit", {{"Authorization", "Bearer " + (*shell)->token()}}, "",
                          "text/plain");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 404);
  (*shell)->Stop();
  // The thread uses `shell` by reference, so it must end before the local goes out of scope.
  server.join();
}

TEST_F(PlainShellTest, StopBeforeServeStillEndsServe) {
  auto shell = LoopbackShell::Listen("127.0.0.1", 0, settings);
  ASSERT_TRUE(shell.ok());
  (*shell)->Stop();
  // Serve runs on the test's own thread here: if it missed the earlier Stop, the test would hang.
  // A false Error means that it ended without one.
  EXPECT_FALSE((*shell)->Serve());
}

TEST_F(PlainShellTest, PortInUseIsAnError) {
  auto first = LoopbackShell::Listen("127.0.0.1", 0, settings);
  ASSERT_TRUE(first.ok());
  // Listening alone holds the port, so the second attempt fails although the first shell is not
  // serving yet.
  auto second = LoopbackShell::Listen("127.0.0.1", (*first)->port(), settings);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(),
            "cannot listen on 127.0.0.1:" + std::to_string((*first)->port()) +
                " (in use, or not an address of this machine)");
}

}  // namespace
}  // namespace korvel::shell
