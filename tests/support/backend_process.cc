#include "tests/support/backend_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

extern char** environ;

namespace korvel::testing {
namespace {

// How long the program may take to print its port under a loaded sanitizer build.
constexpr int kStartTimeoutMs = 60'000;

// Reads the first line the program prints, or fails when it exits first or stays
// silent too long.
Result<std::string> readFirstLine(int fd) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kStartTimeoutMs);
    if (ready == 0) return Error::New("korvel-backend printed no port in time");
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("poll", errno);
    }
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Errorf("korvel-backend exited before listening (printed \"{}\")", line);
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

Result<std::unique_ptr<BackendProcess>> BackendProcess::Start(const Options& options) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error::FromErrno("pipe", errno);

  std::vector<std::string> args = {options.binary, "--listen", "127.0.0.1:0", "--db",
                                   options.db_path};
  if (!options.servers_path.empty()) {
    args.push_back("--servers");
    args.push_back(options.servers_path);
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    int saved = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return Error::FromErrno("fork", saved);
  }
  if (pid == 0) {
    // Only async-signal-safe calls here. A test that dies must not leave the
    // server behind: the kernel stops it with the test.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // From here on the process is ours: it is stopped on every path.
  auto process = std::unique_ptr<BackendProcess>(new BackendProcess(pid, 0));
  auto line = readFirstLine(pipe_fds[0]);
  ::close(pipe_fds[0]);
  if (!line.ok()) return line.error();
  size_t colon = line->rfind(':');
  if (line->rfind("listening on ", 0) != 0 || colon == std::string::npos) {
    return Errorf("unexpected first line from korvel-backend: \"{}\"", *line);
  }
  process->port_ = std::stoi(line->substr(colon + 1));
  return process;
}

BackendProcess::~BackendProcess() { Stop(); }

int BackendProcess::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string BackendProcess::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace korvel::testing
