/*
 * Runs external server programs for tests and finds out when they can be reached. Start spawns the
 * program in a process group of its own with its output in peer.log, and the resulting object owns
 * both the process and its directory until it is destroyed or moved from. Readiness is read from
 * the kernel's socket tables, so a caller takes a port from FreeLoopbackPort, starts the server on
 * it and then waits for that port.
 */
#include "tests/support/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace korvel::testing {
namespace {

// A name with a slash is taken as a path; others are looked up in PATH and then in the sbin
// directories, which an ordinary user's PATH often lacks.
bool binaryExists(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  for (const char* extra : {"/usr/sbin/", "/sbin/"}) {
    if (access((extra + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Reads /proc/net/{tcp,udp} (and the IPv6 tables) for a local port, in the
// listening state for TCP.
bool socketTableHas(const char* table, uint16_t port, bool tcp_listen) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  char want[8];
  // The tables show ports in upper-case hex, so port 1080 is looked for as ":0438" at the end of
  // the local address. The padding to four digits makes the last five characters enough to
  // compare.
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local.size() < 5 || local.substr(local.size() - 5) != want) continue;
    if (!tcp_listen || state == "0A") return true;
  }
  return false;
}

Error waitFor(uint16_t port, std::chrono::milliseconds timeout, bool tcp) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A server listening on an IPv6 wildcard socket appears only in the IPv6 table even when it
    // also takes IPv4 connections, so either table counts.
    bool found = tcp ? socketTableHas("/proc/net/tcp", port, true) ||
                           socketTableHas("/proc/net/tcp6", port, true)
                     : socketTableHas("/proc/net/udp", port, false) ||
                           socketTableHas("/proc/net/udp6", port, false);
    if (found) return Error();
    if (std::chrono::steady_clock::now() > deadline) {
      return Errorf("nothing {} on port {} after {} ms", tcp ? "listens" : "is bound", port,
                    timeout.count());
    }
    // The server is another process with no way to tell us it is ready; look
    // again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int bindLoopback(int type, uint16_t port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string MakeTempDir() {
  std::string tmpl = "/tmp/korvel-peer-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) Panic("mkdtemp failed");
  return tmpl;
}

Result<PeerProcess> PeerProcess::Start(const std::vector<std::string>& argv, std::string dir) {
  if (dir.empty()) dir = MakeTempDir();
  if (argv.empty() || !binaryExists(argv[0])) {
    // The directory belongs to this call by now, so both error returns remove it, even when the
    // caller passed it in.
    std::filesystem::remove_all(dir);
    return Errorf("{} is not installed (scripts/setup installs it)", argv.empty() ? "" : argv[0]);
  }
  std::string log_path = dir + "/peer.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a group numbered by its own PID, which is what lets stop
  // signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  std::string path = argv[0];
  if (path.find('/') == std::string::npos && access(("/usr/sbin/" + path).c_str(), X_OK) == 0) {
    path = "/usr/sbin/" + path;
  }
  int rc = posix_spawnp(&pid, path.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::filesystem::remove_all(dir);
    return Error::FromErrno("posix_spawn " + argv[0], rc);
  }
  return PeerProcess(pid, std::move(dir));
}

// Leaves the source with pid_ at -1, so its destructor neither signals the server nor deletes the
// directory now owned here.
PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), dir_(std::exchange(other.dir_, "")) {}

PeerProcess::~PeerProcess() {
  if (pid_ <= 0) return;
  stop();
  std::filesystem::remove_all(dir_);
}

void PeerProcess::stop() {
  // The server's own PID names its process group (danted forks helpers).
  kill(-pid_, SIGTERM);
  int status = 0;
  // 400 polls of 5 ms give the server about 2 seconds to end after SIGTERM; after that the whole
  // group is killed and the last waitpid reaps the leader. ECHILD means there is no child left to
  // wait for.
  for (int i = 0; i < 400; ++i) {
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(-pid_, SIGKILL);
  waitpid(pid_, &status, 0);
}

std::string PeerProcess::Log() const {
  std::ifstream in(dir_ + "/peer.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<uint16_t> FreeLoopbackPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int tcp = bindLoopback(SOCK_STREAM, 0);
    if (tcp < 0) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len);
    uint16_t port = ntohs(addr.sin_port);
    // The TCP socket stays open while UDP tries the same number, which shows that one number is
    // free for both. If UDP cannot have it, the next round draws a new port.
    int udp = bindLoopback(SOCK_DGRAM, port);
    close(tcp);
    if (udp >= 0) {
      close(udp);
      return port;
    }
  }
  return Error::New("no free loopback port");
}

Error WaitForTcpListener(uint16_t port, std::chrono::milliseconds timeout) {
  return waitFor(port, timeout, true);
}

Error WaitForUdpSocket(uint16_t port, std::chrono::milliseconds timeout) {
  return waitFor(port, timeout, false);
}

}  // namespace korvel::testing
