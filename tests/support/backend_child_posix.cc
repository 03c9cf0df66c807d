/*
 * Forks the program with its standard output on a pipe and follows it by pid. Spawn leaves the pid
 * and the pipe's read end in the Child; ReadFirstLine polls and reads that end, and Stop signals
 * the pid, reaps it and zeroes it, so that a later Stop, the destructor's included, returns -1 at
 * once.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/backend_child.h"

extern char** environ;

namespace korvel::testing {

Result<std::unique_ptr<BackendProcess::Child>> BackendProcess::Child::Spawn(
    const std::vector<std::string>& args) {
  int pipe_fds[2];
  // Close-on-exec drops both pipe ends in the program; the copy that dup2 puts on its standard
  // output lacks the flag and stays open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error::FromErrno("pipe", errno);

  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    // close may overwrite errno.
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
  auto child = std::unique_ptr<Child>(new Child());
  child->pid_ = pid;
  child->stdout_read_ = pipe_fds[0];
  return child;
}

BackendProcess::Child::~Child() {
  Stop();
  if (stdout_read_ >= 0) ::close(stdout_read_);
}

Result<std::string> BackendProcess::Child::ReadFirstLine(std::chrono::milliseconds timeout) {
  std::string line;
  for (;;) {
    pollfd p{stdout_read_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready == 0) return Error::New("korvel-backend printed no port in time");
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("poll", errno);
    }
    char c;
    // One byte at a time, so that nothing past the line end is taken from the pipe.
    ssize_t n = ::read(stdout_read_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file. A failed execve ends up here too: the child exits with 127 and
    // nothing was printed.
    if (n <= 0) return Errorf("korvel-backend exited before listening (printed \"{}\")", line);
    if (c == '\n') return line;
    line += c;
  }
}

int BackendProcess::Child::Stop() {
  if (pid_ <= 0) return -1;
  stop_requested_ = ::kill(pid_, SIGTERM) == 0;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace korvel::testing
