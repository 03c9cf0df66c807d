// Raw HTTP requests to the loopback shell of `korvel --serve`, over a real
// socket: the Host, Origin and token checks, the API's routing and argument
// parsing, and the page files, in front of a real App. "{host}" and "{token}"
// in an input stand for the shell's own host:port and this run's token, which
// the fuzzer cannot know. Oracles: no request without the token gets an
// operation's answer, and no request without the shell's host gets a 200.
//
// The App may bring a tunnel up when a request manages to call Connect, so the
// harness runs in a network namespace of its own that holds only loopback and
// vanishes with the process; the App's backend is a loopback port where
// nothing listens.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/operations.h"
#include "shell/loopback_shell.h"
#include "support/fuzz_input.h"

namespace korvel::fuzz {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Exit status that CTest reads as "skipped".
constexpr int kSkip = 77;

void enterLoopbackNamespace() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "loopback_shell_fuzz needs a network namespace of its own (root): %s\n",
                 std::strerror(errno));
    std::exit(kSkip);
  }
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (sock < 0 || ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) fail("cannot read loopback's flags");
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) fail("cannot bring loopback up");
  close(sock);
}

std::filesystem::path makeConfigHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvel-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary directory");
  std::filesystem::path home(pattern);
  std::filesystem::create_directories(home / "KorvelVPN");
  std::ofstream(home / "KorvelVPN" / "config.json") << R"({"backend_url": "http://127.0.0.1:9"})";
  return home;
}

struct Served {
  std::filesystem::path home;
  app::App app;
  std::unique_ptr<app::OperationTable> table;
  std::unique_ptr<shell::LoopbackShell> shell;
  std::thread server;
};

Served* served = nullptr;

void startShell() {
  enterLoopbackNamespace();
  served = new Served();  // serves until the process ends
  served->home = makeConfigHome();
  setenv("XDG_CONFIG_HOME", served->home.c_str(), 1);
  unsetenv("KORVEL_SERVER_PASSWORD");
  std::atexit([] { std::filesystem::remove_all(served->home); });
  served->table = std::make_unique<app::OperationTable>(served->app);
  shell::WindowSettings settings;
  settings.title = "fuzz";
  settings.bound = served->table.get();
  settings.on_startup = [] { served->app.startup(); };
  auto shell = shell::LoopbackShell::Listen("127.0.0.1", 0, settings);
  if (!shell.ok()) fail("cannot start the shell: " + shell.error().Message());
  served->shell = std::move(*shell);
  served->server = std::thread([] { (void)served->shell->Serve(); });
  served->app.WaitForStartup();
}

std::string substitute(std::string_view input) {
  const std::string host = "127.0.0.1:" + std::to_string(served->shell->port());
  std::string out;
  for (size_t i = 0; i < input.size();) {
    if (input.substr(i).starts_with("{host}")) {
      out += host;
      i += 6;
    } else if (input.substr(i).starts_with("{token}")) {
      out += served->shell->token();
      i += 7;
    } else {
      out += input[i++];
    }
  }
  return out;
}

std::string exchange(const std::string& request) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) fail("no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(served->shell->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("cannot connect");
  for (size_t at = 0; at < request.size();) {
    ssize_t n = send(sock, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;  // the shell may answer and close before reading it all
    at += static_cast<size_t>(n);
  }
  shutdown(sock, SHUT_WR);
  std::string reply;
  char buf[16384];
  for (;;) {
    ssize_t n = recv(sock, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(sock);
  return reply;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Walks the responses of a reply (several when the request pipelined) by their
// Content-Length, so a body that quotes a status line is not taken for one.
void checkReply(std::string_view input, const std::string& reply) {
  const bool hasToken = input.find("{token}") != std::string_view::npos;
  const bool hasHost = input.find("{host}") != std::string_view::npos;
  size_t at = 0;
  while (at < reply.size() && reply.compare(at, 9, "HTTP/1.1 ") == 0) {
    size_t end = reply.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    std::string head = lower(std::string_view(reply).substr(at, end - at));
    if (head.compare(9, 3, "200") == 0) {
      if (!hasHost) fail("a request without the shell's host got 200");
      if (!hasToken && head.find("content-type: application/json") != std::string::npos) {
        fail("a request without the token got an operation's answer");
      }
    }
    size_t length = 0;
    if (size_t cl = head.find("\r\ncontent-length: "); cl != std::string::npos) {
      length = std::strtoul(head.c_str() + cl + 18, nullptr, 10);
    }
    at = end + 4 + length;
  }
}

void fuzzRequest(std::string_view input) {
  std::string request = substitute(input);
  checkReply(input, exchange(request));
}

}  // namespace
}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvel::fuzz::startShell();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzz::fuzzRequest(korvel::fuzz::AsText({data, size}));
  return 0;
}
