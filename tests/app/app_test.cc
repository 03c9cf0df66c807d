/*
 * Exercises App from start-up to shutdown inside a temporary configuration directory, checking
 * returned values, files on disk and exact log text. A test seeds config.json or session.json
 * first, because startup() reads them, then calls App directly or by operation name through an
 * OperationTable with JSON arguments. AppTest supplies the directory and the file helpers.
 * Scripted servers answer where a reply must be controlled, while AppBackendTest runs the real
 * backend program. Where a LogCapture is created matters: before startup() it sees the start-up
 * lines, after it only those of later calls.
 */
#include "app/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/data_dir.h"
#include "app/operations.h"
#include "base/logger.h"
#include "tests/support/backend_process.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/temp_dir.h"

namespace korvel::app {
namespace {

using testing::BackendProcess;
using testing::ScriptedHttpServer;
using Lines = std::vector<std::string>;

constexpr char kPassword[] = "Test1234";

// An App whose data directory lives in a temporary configuration directory.
class AppTest : public ::testing::Test {
 protected:
  // Has to stay the first member: members are initialised in declaration order, and the variable,
  // data_dir_ and db_line_ below are all built from this path.
  testing::TempDir config_home_;
  // The variable that names the user's configuration directory on this system.
#ifdef _WIN32
  testing::ScopedEnv config_home_env_{"APPDATA", config_home_.path().string()};
#else
  testing::ScopedEnv config_home_env_{"XDG_CONFIG_HOME", config_home_.path().string()};
#endif
  // Keeps the missing-password line out of the start-up log, which the tests compare as a whole.
  testing::ScopedEnv password_{kServerPasswordVariable, kPassword};
  std::filesystem::path data_dir_ = config_home_.path() / "KorvelVPN";
  std::string db_line_ = "Database initialized at " + (data_dir_ / "korvel.db").string();

  // Creates the directory itself, so a test can seed files before an App has ever run. The unnamed
  // stream closes at the end of the statement, so the content is on disk when the call returns.
  // Binary mode stops Windows from changing line ends, which would spoil byte comparisons.
  void writeFile(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(data_dir_);
    std::ofstream(data_dir_ / name, std::ios::binary) << content;
  }
  // A failed read yields a marker text instead of an error, so a comparison fails with a readable
  // difference.
  std::string readFile(const std::string& name) {
    auto content = ReadFile(data_dir_ / name);
    return content.ok() ? *content : "<missing>";
  }
  bool exists(const std::string& name) { return std::filesystem::exists(data_dir_ / name); }
  // Call it before startup(), which picks the backend address. The URL goes into the JSON
  // unescaped, so it must hold no quotes or backslashes.
  void useBackend(const std::string& url) {
    writeFile("config.json", "{\"backend_url\": \"" + url + "\"}");
  }
  // Windows has no permission bits: a file there takes its folder's protection.
  void expectMode(const std::filesystem::path& path, unsigned expected) {
#ifndef _WIN32
    struct stat st;
    // A fatal assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits: a directory with mode 040700 compares as 0700.
    EXPECT_EQ(st.st_mode & 0777, expected) << path;
#endif
  }
};

TEST_F(AppTest, FirstStartCreatesThePrivateDataDirectoryAndTheDefaultConfig) {
  LogCapture log;
  App app;
  app.startup();
  // Comparing the whole list also proves that nothing else was logged and that the client is set
  // up before the database.
  EXPECT_EQ(log.Messages(), (Lines{"API Client initialized: http://localhost:8080", db_line_}));
  EXPECT_EQ(readFile("config.json"), "{\n  \"backend_url\": \"http://localhost:8080\"\n}");
  expectMode(data_dir_, 0700);
  expectMode(data_dir_ / "korvel.db", 0600);
  EXPECT_FALSE(app.GetCurrentUser().has_value());
  app.shutdown();
}

TEST_F(AppTest, EmptyOrDamagedConfigFallsBackToTheDefaultBackendAndStaysUnchanged) {
  struct Case {
    std::string content;
    Lines log;
  };
  // In the second case 'n' can only begin null, so 'o' is the first character that does not fit.
  // An empty address is accepted without a message, whereas unreadable JSON is reported before the
  // default is used.
  const Case cases[] = {
      {R"({"backend_url": ""})", {"API Client initialized: http://localhost:8080", db_line_}},
      {"not json",
       {"Failed to load config: invalid character 'o' in JSON input (using defaults)",
        "API Client initialized: http://localhost:8080", db_line_}},
  };
  // Both rounds share one data directory, so the second App opens the database the first one
  // created and must log the same line.
  for (const Case& c : cases) {
    writeFile("config.json", c.content);
    LogCapture log;
    App app;
    app.startup();
    EXPECT_EQ(log.Messages(), c.log);
    EXPECT_EQ(readFile("config.json"), c.content);
    app.shutdown();
  }
}

TEST_F(AppTest, MissingServerPasswordIsLoggedAndNoBuiltInServersAreOffered) {
  // Overrides the fixture's value for this test alone; as a local it is destroyed before the
  // fixture's own variable.
  testing::ScopedEnv no_password(kServerPasswordVariable, std::nullopt);
  LogCapture log;
  App app;
  app.startup();
  EXPECT_EQ(log.Messages().back(),
            "KORVEL_SERVER_PASSWORD is not set: the built-in servers cannot be used");
  OperationTable table(app);
  // With no servers to offer the operation answers null rather than an empty array, and it leaves
  // no servers.json behind.
  EXPECT_TRUE(table.Call("GetServers", Json::array())->is_null());
  EXPECT_FALSE(exists("servers.json"));
  app.shutdown();
}

TEST_F(AppTest, SignedOutServerListIsTheLocalOneWithByteCountLatencies) {
  App app;
  app.startup();
  LogCapture log;
  OperationTable table(app);
  auto servers = table.Call("GetServers", Json::array());
  ASSERT_TRUE(servers.ok());
  std::vector<int> latencies;
  for (const Json& s : *servers) latencies.push_back(s["latency"].get<int>());
  // Each value is 50 plus the length of the city name: "New York" has 8 bytes and gives 58,
  // "Tokyo" has 5 and gives 55.
  EXPECT_EQ(latencies, (std::vector<int>{58, 59, 55, 59}));
  // The whole text is compared, so field order counts too. The flag bytes sit in an ordinary
  // literal between two raw ones because a raw literal would keep the backslashes as they are.
  EXPECT_EQ(
      JsonMarshal((*servers)[2]),
      R"({"id":"jp-1","country":"Japan","city":"Tokyo","flag":")"
      "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5"
      R"(","config":"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpUZXN0MTIzNA@127.0.0.1:8390#JP-Premium","latency":55})");
  EXPECT_TRUE(log.Messages().empty());

  // Written while the App is running: the next call must pick the file up, so the earlier list may
  // not be cached. The name counts in UTF-8 bytes, not characters: the u-umlaut takes two, so 7
  // bytes give 57. The missing fields do no harm.
  writeFile("servers.json", R"([{"id":"ch","city":"Z\u00fcrich"}])");
  EXPECT_EQ((*table.Call("GetServers", Json::array()))[0]["latency"], 57);
  app.shutdown();
}

TEST_F(AppTest, ConnectNeedsASignedInUserAndAKeyTheRegistryAccepts) {
  ScriptedHttpServer backend;
  // Login needs only a token and a user from the backend, so one fixed reply is enough to get past
  // the sign-in check.
  backend.Post("/login", [](const auto&, auto& res) {
    res.set_content(R"({"token":"t","user":{"id":"u","email":"e@x.io"}})", "application/json");
  });
  backend.Start();
  useBackend(backend.BaseURL());
  App app;
  app.startup();
  OperationTable table(app);
  // The sign-in check comes before the key is looked at: the same arguments fail with a different
  // message once a user is signed in.
  EXPECT_EQ(table.Call("Connect", Json::array({"ss://k@127.0.0.1:1", "us-1"})).error().Message(),
            "please login first");
  ASSERT_TRUE(table.Call("Login", Json::array({"e@x.io", "pw"})).ok());
  // Refused before any adapter exists, so this runs in the machine's own namespace.
  EXPECT_EQ(table.Call("Connect", Json::array({"ss://k@127.0.0.1:1", "us-1"})).error().Message(),
            "failed to create stream dialer: failed to decode host string [ss://127.0.0.1:1]: "
            "illegal base64 data at input byte 3");
  // A refused Connect must not leave the App believing it is connected.
  EXPECT_EQ(*table.Call("IsConnected", Json::array()), false);
  app.shutdown();
}

TEST_F(AppTest, OperationTableChecksNamesAndArguments) {
  App app;
  app.startup();
  OperationTable table(app);
  // The names come back in alphabetical order, so a new operation belongs at its sorted place
  // here.
  EXPECT_EQ(table.Names(), (Lines{"Connect", "Disconnect", "GetCurrentUser", "GetServers",
                                  "IsConnected", "Login", "Logout", "Register"}));
  EXPECT_EQ(table.Call("Nope", Json::array()).error().Message(), "unknown operation: Nope");
  EXPECT_EQ(table.Call("Login", Json::array({"a"})).error().Message(),
            "Login: expected 2 arguments, got 1");
  // Arguments are counted from 1 in messages: the number 5 at index 1 is argument 2. The count is
  // checked as well, so a short array is refused with both numbers.
  EXPECT_EQ(table.Call("Login", Json::array({"a", 5})).error().Message(),
            "Login: argument 2 must be a string");
  EXPECT_TRUE(table.Call("GetCurrentUser", Json::array())->is_null());
  app.shutdown();
}

TEST_F(AppTest, AnUnusableDatabaseEndsTheProcess) {
  std::filesystem::create_directories(data_dir_ / "korvel.db");  // a directory, not a file
  // The block runs in a child process, because startup() itself ends the process; returning
  // normally would fail the test. The last argument is a pattern searched for in the child's
  // standard error, hence the wildcard for the directory.
  EXPECT_EXIT(
      {
        App app;
        app.startup();
      },
      ::testing::ExitedWithCode(1),
      "Failed to initialize database: failed to open database: open .*korvel.db: ");
}

// Start-up and sign-in against the real backend.
class AppBackendTest : public AppTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(backend_dir_.path());
    // The unnamed stream is closed at the end of this statement, so the list is complete before
    // the backend starts and reads it.
    std::ofstream(backend_dir_.path() / "servers.json")
        << R"([{"id":"a","country":"A","flag":"f","city":"Aaaaaaaaaaa","config":"c1"},)"
        << R"({"id":"b","country":"B","flag":"g","city":"B","config":"c2"}])";
    auto backend =
        BackendProcess::Start({KORVEL_BACKEND_BIN, (backend_dir_.path() / "backend.db").string(),
                               (backend_dir_.path() / "servers.json").string()});
    // A fatal failure in SetUp keeps the test body from running, so the tests may use backend_
    // without checking it.
    ASSERT_TRUE(backend.ok()) << backend.error().Message();
    backend_ = std::move(*backend);
    useBackend(backend_->BaseURL());
  }

  // Registers an account directly with the backend and returns its token.
  std::string tokenFor(const std::string& email, const std::string& password) {
    APIClient client(backend_->BaseURL());
    auto auth = client.Register(email, password);
    // Not a fatal assertion, because those work only in functions that return void; after a
    // failure the caller gets an empty token.
    EXPECT_TRUE(auth.ok()) << auth.error().Message();
    return auth.ok() ? auth->Token : "";
  }

  // Declared before backend_, so it is destroyed after it and the directory outlasts the process
  // object using its files.
  testing::TempDir backend_dir_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(AppBackendTest, RegisterSavesTheSessionAndRecordsTheAccountLocally) {
  App app;
  app.startup();
  OperationTable table(app);
  LogCapture log;
  auto user = table.Call("Register", Json::array({"New@Example.com", "long enough"}));
  ASSERT_TRUE(user.ok()) << user.error().Message();
  EXPECT_EQ((*user)["email"], "New@Example.com");
  EXPECT_EQ((*user)["createdAt"], "0001-01-01T00:00:00Z");

  // The local id is computed from the address alone, which lets the test predict the log line
  // without asking the App.
  std::string local_id = AccountDB::UserID("New@Example.com");
  EXPECT_EQ(log.Messages(), (Lines{"[Auth] New user registered: New@Example.com (" + local_id + ")",
                                   "[Auth] User registered via API: New@Example.com"}));
  auto session = JsonParse(readFile("session.json"));
  ASSERT_TRUE(session.ok());
  // The token differs from run to run, so it is read from the file and put back into the expected
  // text. This pins the compact form and the order of the two fields.
  EXPECT_EQ(readFile("session.json"), R"({"token":")" + (*session)["token"].get<std::string>() +
                                          R"(","email":"New@Example.com"})");
  expectMode(data_dir_ / "session.json", 0600);

  auto servers = table.Call("GetServers", Json::array());
  ASSERT_TRUE(servers.ok());
  // Two entries show that the list came from the backend, as the local one has four.
  EXPECT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0]["latency"], 50);
  EXPECT_EQ(log.Messages().back(), "[Servers] Loaded 2 servers from API");
  app.shutdown();
}

TEST_F(AppBackendTest, RegisteringAnAddressTheLocalStoreHoldsStillSignsIn) {
  std::filesystem::create_directories(data_dir_);
  {
    // The inner scope closes this store before the App opens the same file. The older password
    // differs from the one registered below, yet the sign-in must succeed, since the backend does
    // not know the address yet.
    auto local = AccountDB::NewAccountDB((data_dir_ / "korvel.db").string());
    ASSERT_TRUE(local.ok());
    ASSERT_TRUE((*local)->Register("dup@example.com", "older").ok());
  }
  App app;
  app.startup();
  LogCapture log;
  auto user = app.Register("dup@example.com", "long enough");
  ASSERT_TRUE(user.ok()) << user.error().Message();
  // The line about a new local user is absent: the address was already there, and that alone is
  // not reported.
  EXPECT_EQ(log.Messages(), (Lines{"[Auth] User registered via API: dup@example.com"}));
  EXPECT_TRUE(app.GetCurrentUser().has_value());
  app.shutdown();
}

TEST_F(AppBackendTest, LoginKeepsTheTypedAddressInTheSessionAndFailuresChangeNothing) {
  tokenFor("mixed@example.com", "long enough");
  App app;
  app.startup();
  LogCapture log;
  auto user = app.Login("MIXED@example.com", "long enough");
  ASSERT_TRUE(user.ok()) << user.error().Message();
  // The backend's spelling of the address goes to the user, the typed one to session.json and the
  // log.
  EXPECT_EQ(user->Email, "mixed@example.com");
  EXPECT_EQ(app.GetCurrentUser()->Email, "mixed@example.com");
  std::string session = readFile("session.json");
  EXPECT_NE(session.find(R"("email":"MIXED@example.com")"), std::string::npos) << session;
  EXPECT_EQ(log.Messages(), (Lines{"[Auth] User logged in via API: MIXED@example.com"}));

  auto wrong = app.Login("mixed@example.com", "wrong password");
  EXPECT_EQ(wrong.error().Message(), "login failed: invalid email or password");
  // The failed attempt leaves both the signed-in user and the saved session as they were.
  EXPECT_EQ(app.GetCurrentUser()->ID, user->ID);
  EXPECT_EQ(readFile("session.json"), session);

  app.Logout();
  EXPECT_FALSE(app.GetCurrentUser().has_value());
  EXPECT_FALSE(exists("session.json"));
  auto local = app.GetServers();  // signed out: the local list, without asking the backend
  EXPECT_EQ(local.size(), 4u);
  // Still only the login line: the failed login, the logout and the local list add nothing.
  EXPECT_EQ(log.Messages().size(), 1u);
  app.shutdown();
}

TEST_F(AppBackendTest, StartWithAValidSessionRestoresTheUser) {
  std::string token = tokenFor("saved@example.com", "long enough");
  // The keys are deliberately in other letter case than the App writes, so this also checks that
  // they are matched regardless of case.
  writeFile("session.json", R"({"Token":")" + token + R"(","EMAIL":"Saved@example.com"})");
  LogCapture log;
  App app;
  app.startup();
  OperationTable table(app);
  auto user = table.Call("GetCurrentUser", Json::array());
  ASSERT_TRUE(user.ok());
  // The session file holds no user id, so a restored user carries the token as its id and the
  // address as spelled in the file.
  EXPECT_EQ((*user)["id"], token);
  EXPECT_EQ((*user)["email"], "Saved@example.com");
  EXPECT_EQ(log.Messages(), (Lines{"API Client initialized: " + backend_->BaseURL(), db_line_,
                                   "[Auth] Session restored for: Saved@example.com"}));
  EXPECT_TRUE(exists("session.json"));
  app.shutdown();
}

TEST_F(AppBackendTest, OnlyARejectedSessionIsRemovedUnreachableAndDamagedOnesKept) {
  writeFile("session.json", R"({"token":"forged","email":"x@example.com"})");
  {
    LogCapture log;
    App app;
    app.startup();
    EXPECT_EQ(log.Messages().back(), "Session expired or invalid: token invalid");
    // The backend was reached and refused this token, which is the one case here where the file is
    // deleted.
    EXPECT_FALSE(exists("session.json"));
    EXPECT_FALSE(app.GetCurrentUser().has_value());
    app.shutdown();
  }

  // Offline: the session waits for a start at which the backend can judge it.
  std::string token = tokenFor("offline@example.com", "long enough");
  const std::string saved = R"({"token":")" + token + R"(","email":"offline@example.com"})";
  writeFile("session.json", saved);
  std::string url = backend_->BaseURL();
  backend_->Stop();
  {
    LogCapture log;
    App app;
    app.startup();
    // Only the beginning is compared, because the rest describes the connection failure in the
    // system's words.
    std::string prefix = "Session expired or invalid: Get \"" + url + "/servers\": ";
    EXPECT_EQ(log.Messages().back().substr(0, prefix.size()), prefix);
    EXPECT_EQ(readFile("session.json"), saved);
    EXPECT_FALSE(app.GetCurrentUser().has_value());
    app.shutdown();
  }

  // A backend in trouble has not judged the token either.
  ScriptedHttpServer failing;
  failing.Get("/servers", [](const auto&, auto& res) { res.status = 503; });
  failing.Start();
  useBackend(failing.BaseURL());
  {
    LogCapture log;
    App app;
    app.startup();
    // The same message as for the forged token, so the log cannot tell the two apart; the kept
    // file is what does.
    EXPECT_EQ(log.Messages().back(), "Session expired or invalid: token invalid");
    EXPECT_EQ(readFile("session.json"), saved);
    app.shutdown();
  }

  // Back online, the kept session signs the user in again.
  auto restarted = BackendProcess::Start(
      {KORVEL_BACKEND_BIN, (backend_dir_.path() / "backend.db").string(), ""});
  ASSERT_TRUE(restarted.ok()) << restarted.error().Message();
  url = (*restarted)->BaseURL();
  useBackend(url);
  {
    LogCapture log;
    App app;
    app.startup();
    EXPECT_EQ(log.Messages().back(), "[Auth] Session restored for: offline@example.com");
    EXPECT_EQ(app.GetCurrentUser()->ID, token);
    app.shutdown();
  }

  writeFile("session.json", "{not json");
  {
    LogCapture log;
    App app;
    app.startup();
    // A damaged session file is passed over without a message and left in place.
    EXPECT_EQ(log.Messages(), (Lines{"API Client initialized: " + url, db_line_}));
    EXPECT_EQ(readFile("session.json"), "{not json");
    EXPECT_FALSE(app.GetCurrentUser().has_value());
    app.shutdown();
  }
}

// The backend's answer to the restore is held back until the test releases it.
TEST_F(AppTest, PageCallsWaitForTheSessionRestore) {
  // Declared before the backend, because its handler refers to them. A promise can be set only
  // once, so this test must cause exactly one request to /servers.
  std::promise<void> restore_started, release;
  std::shared_future<void> released = release.get_future().share();
  ScriptedHttpServer backend;
  backend.Get("/servers", [&](const auto&, auto& res) {
    restore_started.set_value();
    released.wait();
    res.set_content("[]", "application/json");
  });
  backend.Start();
  useBackend(backend.BaseURL());
  writeFile("session.json", R"({"token":"tok","email":"w@example.com"})");

  App app;
  OperationTable table(app);
  // startup() blocks until the handler answers, so it needs its own thread. Waiting for
  // restore_started then makes sure the restore is under way before the call is made.
  std::thread startup([&] { app.startup(); });
  restore_started.get_future().wait();
  auto call =
      std::async(std::launch::async, [&] { return table.Call("GetCurrentUser", Json::array()); });
  // Without the gate the call would answer null at once.
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Must come before get() and join(), which would otherwise wait forever. The fatal assertion
  // stands after the join, because leaving the test with a joinable thread ends the program.
  release.set_value();
  auto user = call.get();
  startup.join();
  ASSERT_TRUE(user.ok());
  EXPECT_EQ((*user)["id"], "tok");
  EXPECT_EQ((*user)["email"], "w@example.com");
  app.shutdown();
}

TEST_F(AppTest, BackendServerListFailuresFallBackToTheLocalList) {
  // The handler reads both variables by reference, so changing them between calls scripts the next
  // reply. That is free of races because each call returns only after its answer.
  int status = 200;
  std::string body = "[]";
  ScriptedHttpServer backend;
  backend.Get("/servers", [&](const auto&, auto& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
  backend.Start();
  useBackend(backend.BaseURL());
  writeFile("session.json", R"({"token":"tok","email":"w@example.com"})");
  App app;
  app.startup();
  OperationTable table(app);

  // Created after startup(), whose session restore also asks for /servers.
  LogCapture log;
  // An empty list from the backend is a valid answer: it becomes null and does not bring in the
  // local list.
  EXPECT_TRUE(table.Call("GetServers", Json::array())->is_null());
  status = 401;
  auto local = table.Call("GetServers", Json::array());
  ASSERT_EQ(local->size(), 4u);
  EXPECT_EQ((*local)[0]["city"], "New York");
  body = R"({"not":"a list"})";
  status = 200;
  // A good status with the wrong JSON shape falls back as well. That this call reaches the backend
  // at all shows that the 401 before it did not sign the user out.
  EXPECT_EQ(table.Call("GetServers", Json::array())->size(), 4u);
  EXPECT_EQ(log.Messages(),
            (Lines{"[Servers] Loaded 0 servers from API",
                   "[Servers] API failed, falling back to local: unauthorized: please login again",
                   "[Servers] API failed, falling back to local: json: cannot unmarshal object "
                   "into value of type []APIServer"}));
  app.shutdown();
}

}  // namespace
}  // namespace korvel::app
