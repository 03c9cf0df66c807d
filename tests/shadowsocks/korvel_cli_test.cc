// korvel-cli as a person would run it: through ss-server (and danted in front
// of it) to a local HTTP server, and datagrams to a local echo server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "tests/support/peer_local_servers.h"
#include "tests/support/peer_process.h"
#include "tests/support/peer_servers.h"

extern char** environ;

namespace korvel {
namespace {

using testing::LoopbackTcpServer;
using testing::RunningPeer;

const std::string kPage = "<html><body>korvel test page</body></html>";

void httpServer(int fd) {
  std::string request;
  char buf[1024];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                       std::to_string(kPage.size()) + "\r\n\r\n" + kPage;
  testing::WriteAllFd(fd, answer.data(), answer.size());
  shutdown(fd, SHUT_WR);
}

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs korvel-cli with `input` on standard input. A stream through ss-server
// ends when the client half-closes, so with `hold_input` standard input stays
// open until the command has finished its output, as with a person typing.
CliRun runCli(const std::vector<std::string>& args, const std::string& input, bool hold_input) {
  int in_pipe[2], out_pipe[2];
  EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  const std::string dir = testing::MakeTempDir();
  const std::string err_path = dir + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv = {const_cast<char*>(KORVEL_CLI)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, KORVEL_CLI, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);

  for (size_t done = 0; done < input.size();) {
    ssize_t n = write(in_pipe[1], input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "cannot write korvel-cli's input";
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!hold_input) close(in_pipe[1]);
  CliRun run;
  char buf[4096];
  for (ssize_t n; (n = read(out_pipe[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    run.out.append(buf, static_cast<size_t>(n));
  }
  if (hold_input) close(in_pipe[1]);
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(err_path);
  std::stringstream text;
  text << err.rdbuf();
  run.err = text.str();
  std::filesystem::remove_all(dir);
  return run;
}

std::string ssKey(const RunningPeer& server, const std::string& password) {
  return "ss://" + Base64RawURLEncode("chacha20-ietf-poly1305:" + password) + "@" +
         server.Address();
}

const std::string kGet = "GET / HTTP/1.0\r\nHost: test\r\n\r\n";

TEST(KorvelCli, DialThroughShadowsocksReturnsThePage) {
  Result<RunningPeer> ss = testing::StartSsServer("chacha20-ietf-poly1305", "cli-pw");
  ASSERT_TRUE(ss) << ss.error().Message();
  LoopbackTcpServer http(httpServer);
  CliRun run = runCli({"dial", "--transport", ssKey(*ss, "cli-pw"), http.Address()}, kGet, true);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("HTTP/1.0 200 OK"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(kPage), std::string::npos);

  // With the request piped in, the input ends at once; without a half-close the
  // answer still comes back from ss-server.
  run = runCli({"dial", "--no-half-close", "--transport", ssKey(*ss, "cli-pw"), http.Address()},
               kGet, false);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(kPage), std::string::npos) << run.out;
}

TEST(KorvelCli, DialThroughSocks5InFrontOfShadowsocksReturnsThePage) {
  Result<RunningPeer> ss = testing::StartSsServer("chacha20-ietf-poly1305", "cli-pw");
  ASSERT_TRUE(ss) << ss.error().Message();
  Result<RunningPeer> socks = testing::StartDanted(false);
  ASSERT_TRUE(socks) << socks.error().Message();
  LoopbackTcpServer http(httpServer);
  CliRun run =
      runCli({"dial", "--transport=socks5://" + socks->Address() + "|" + ssKey(*ss, "cli-pw"),
              http.Address()},
             kGet, true);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(kPage), std::string::npos) << run.out;
}

TEST(KorvelCli, UdpPrintsEachAnswerWithItsSource) {
  Result<RunningPeer> ss = testing::StartSsServer("chacha20-ietf-poly1305", "cli-pw");
  ASSERT_TRUE(ss) << ss.error().Message();
  testing::LoopbackUdpEcho echo;
  CliRun run = runCli({"udp", "--wait", "3", "--transport", ssKey(*ss, "cli-pw"), echo.Address()},
                      "one\ntwo\n", false);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(echo.Address() + " echo:one\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(echo.Address() + " echo:two\n"), std::string::npos) << run.out;
}

TEST(KorvelCli, ErrorsExitNonZeroAndNeverShowTheUserInfo) {
  Result<uint16_t> closed_port = testing::FreeLoopbackPort();
  ASSERT_TRUE(closed_port);
  const std::string closed = "127.0.0.1:" + std::to_string(*closed_port);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"dial", "--transport", "ss://" + Base64RawURLEncode("aes-128-gcm:hunter2") + "@" + closed,
        "example.com:80"},
       "korvel-cli: failed to dial example.com:80: "},
      {{"dial", "--transport", "ss://aes-128-gcm:hunter2@", "example.com:80"},
       "korvel-cli: failed to create stream dialer: "},
      {{"udp", "--transport", "socks5://alice:hunter2@" + closed, "example.com:53"},
       "korvel-cli: could not connect to SOCKS5 proxy: "},
      {{"dial", "--transport", "socks5://alice:hunter2@" + closed}, "korvel-cli: expected exactly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    CliRun run = runCli(c.args, "x\n", false);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.err.substr(0, c.want.size()), c.want) << run.err;
    for (const std::string& secret :
         {std::string("hunter2"), Base64RawURLEncode("aes-128-gcm:hunter2"),
          std::string("alice")}) {
      EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
      EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
    }
  }
}

}  // namespace
}  // namespace korvel
