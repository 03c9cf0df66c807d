// korvel-backend over HTTP, as any client sees it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/json.h"
#include "tests/support/backend_process.h"
#include "tests/support/temp_dir.h"

namespace korvel {
namespace {

using testing::BackendProcess;

// Gives each test its own backend process with a fresh database and a one-entry server list, plus
// an HTTP client for the port that process reports.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(temp_.path() / "servers.json")
        << R"([{"id":"x-1","country":"X","flag":"f","city":"C","config":"ss://k@127.0.0.1:1",)"
        << R"("isDefault":true}])";
    auto backend = BackendProcess::Start(
        {KORVEL_BACKEND_BIN, db_path_, (temp_.path() / "servers.json").string()});
    ASSERT_TRUE(backend.ok()) << backend.error().Message();
    backend_ = std::move(*backend);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", backend_->port());
  }

  // The result is empty when no response arrived, so test it before reading status or body.
  httplib::Result post(const std::string& path, const std::string& body) {
    return client_->Post(path.c_str(), body, "application/json");
  }

  // The order matters: db_path_ is built from temp_, and destruction runs backwards, so the client
  // goes first, then the process object, then the directory.
  testing::TempDir temp_;
  std::string db_path_ = (temp_.path() / "backend.db").string();
  std::unique_ptr<BackendProcess> backend_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(BackendTest, RefusesMalformedRequestsAndDuplicates) {
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string good = R"({"email":"a@example.com","password":"long enough"})";
  // The order of the cases counts: the successful registration in the middle creates the account
  // that the duplicate and the wrong password need. The duplicate differs only in letter case, so
  // addresses are matched without regard to it. A wrong password and an unknown address get the
  // same reply.
  const Case cases[] = {
      {"/register", "{oops", 400, "invalid JSON: invalid character 'o' in JSON input"},
      {"/register", R"({"email":"a@example.com"})", 400, "password is required"},
      {"/login", R"(["a@example.com"])", 400, "the body must be a JSON object"},
      {"/register", good, 200, ""},
      {"/register", R"({"email":"A@EXAMPLE.COM","password":"long enough"})", 409,
       "email already registered"},
      {"/login", R"({"email":"a@example.com","password":"wrong password"})", 401,
       "invalid email or password"},
      {"/login", R"({"email":"b@example.com","password":"long enough"})", 401,
       "invalid email or password"},
  };
  for (const Case& c : cases) {
    auto res = post(c.path, c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    // An empty reply means the body is not compared, as a successful one holds a fresh token.
    if (!c.reply.empty()) {
      EXPECT_EQ(res->body, c.reply) << c.body;
    }
  }
  // 102400 spaces are no valid JSON either, so 413 instead of 400 shows that the size limit wins
  // over the parser.
  auto oversized = post("/register", std::string(100 * 1024, ' '));
  ASSERT_TRUE(oversized);
  EXPECT_EQ(oversized->status, 413);
}

TEST_F(BackendTest, ServerListNeedsAValidTokenAndSecretsAreNotStoredInTheClear) {
  const std::string password = "clear text password";
  ASSERT_EQ(
      post("/register", R"({"email":"a@example.com","password":")" + password + "\"}")->status,
      200);
  auto login = post("/login", R"({"email":"a@example.com","password":")" + password + "\"}");
  ASSERT_EQ(login->status, 200);
  auto reply = JsonParse(login->body);
  ASSERT_TRUE(reply.ok());
  std::string token = (*reply)["token"];
  EXPECT_GE(token.size(), 40u);
  EXPECT_EQ((*reply)["user"]["email"], "a@example.com");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the id
  // begins with "u_".
  EXPECT_EQ((*reply)["user"]["id"].get<std::string>().rfind("u_", 0), 0u);

  EXPECT_EQ(client_->Get("/servers")->status, 401);
  EXPECT_EQ(client_->Get("/servers", {{"Authorization", "not-a-token"}})->status, 401);
  // The header is accepted with the bare token as well as with the "Bearer " prefix.
  for (const std::string& value : {token, "Bearer " + token}) {
    auto servers = client_->Get("/servers", {{"Authorization", value}});
    ASSERT_EQ(servers->status, 200);
    // isDefault from the servers file does not appear in the reply.
    EXPECT_EQ(
        servers->body,
        R"([{"id":"x-1","country":"X","flag":"f","city":"C","config":"ss://k@127.0.0.1:1"}])");
  }

  // Stopped first, so that the file is no longer being written when it is read below.
  int status = backend_->Stop();
  if (backend_->StopWasRequested()) {
    EXPECT_EQ(status, 0);  // a stop request ends it cleanly
  }
  std::stringstream db;
  db << std::ifstream(db_path_, std::ios::binary).rdbuf();
  EXPECT_EQ(db.str().find(password), std::string::npos);
  EXPECT_EQ(db.str().find(token), std::string::npos);
  // Also guards the two checks above: had the file not been read, they would pass on an empty
  // text, but this one would fail.
  EXPECT_NE(db.str().find("$argon2id$"), std::string::npos);
}

// Kept from the programs started meanwhile, which get our standard error itself.
#ifdef _WIN32
constexpr int kNotInheritedForWriting = _O_WRONLY | _O_CREAT | _O_TRUNC | _O_NOINHERIT;
#else
// The flag belongs to the opened descriptor only. dup2 does not copy it, so the started program
// still inherits standard error pointing at the file.
constexpr int kNotInheritedForWriting = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
#endif

// Sends this process's standard error to a file while it lives; a process
// started meanwhile keeps writing there.
class StderrToFile {
 public:
  // Keeps a duplicate of the current standard error, from which the destructor restores it.
  explicit StderrToFile(const std::filesystem::path& path) : saved_(::dup(STDERR_FILENO)) {
    int fd = ::open(PathToUtf8(path).c_str(), kNotInheritedForWriting, 0600);
    EXPECT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(BackendLog, RequestPathsCannotForgeLogLines) {
  testing::TempDir temp;
  std::filesystem::path log_path = temp.path() / "backend.log";
  // Lives outside the block, because the process must go on after this program's own standard
  // error is restored.
  std::unique_ptr<BackendProcess> backend;
  {
    StderrToFile redirect(log_path);
    auto started = BackendProcess::Start({KORVEL_BACKEND_BIN, (temp.path() / "b.db").string(), ""});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    backend = std::move(*started);
  }
  httplib::Client client("127.0.0.1", backend->port());
  // The server logs a request after it has answered it, so the answer alone does
  // not mean the line is written. It handles the requests of one connection in
  // turn: once the second is answered, the first one's line is out, even if the
  // program has to be killed (Windows, when it does not take the stop request).
  client.set_keep_alive(true);
  // Decoded, %0a is a line feed and %20 a space, so written raw the rest of the path would form a
  // line of its own that looks like a successful login. The log has to show the line feed as the
  // four characters \x0a, followed by the real status 404.
  auto res = client.Get("/x%0a2099/01/01%2000:00:00%20[Backend]%20POST%20/login%20200");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  auto done = client.Get("/done");
  ASSERT_TRUE(done);
  client.stop();
  int status = backend->Stop();
  if (backend->StopWasRequested()) {
    EXPECT_EQ(status, 0);
  }

  std::ifstream log(log_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  // The line of the second request may be lost to a kill; nothing else may be there.
  ASSERT_GE(lines.size(), 1u);
  // A line split by the path would give three lines, or two of which the last is not the /done
  // request; either fails here or below.
  ASSERT_LE(lines.size(), 2u) << ::testing::PrintToString(lines);
  // Only the end is compared, so whatever precedes the "[Backend]" tag is left open.
  EXPECT_TRUE(
      lines[0].ends_with(" [Backend] GET /x\\x0a2099/01/01 00:00:00 [Backend] POST /login 200 404"))
      << lines[0];
  if (lines.size() == 2) {
    EXPECT_TRUE(lines[1].ends_with(" [Backend] GET /done 404")) << lines[1];
  }
}

TEST(BackendCommandLine, RefusesAnInvalidServersFile) {
  testing::TempDir temp;
  // The entry has an id and nothing else, which the backend must refuse by exiting; Start()
  // reports that as an error instead of returning a process.
  std::ofstream(temp.path() / "servers.json") << R"([{"id":"x"}])";
  auto backend = BackendProcess::Start({KORVEL_BACKEND_BIN, (temp.path() / "b.db").string(),
                                        (temp.path() / "servers.json").string()});
  ASSERT_FALSE(backend.ok());
  EXPECT_NE(backend.error().Message().find("exited before listening"), std::string::npos)
      << backend.error().Message();
}

}  // namespace
}  // namespace korvel
