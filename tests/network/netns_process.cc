/*
 * Runs programs with standard output and error joined in one pipe, which a separate thread empties
 * so that a child with much output does not stall. That thread appends to the shared text under
 * the mutex and wakes whoever waits for a certain piece of it. Stopping and waiting both end by
 * joining the thread and storing the status, so a second call returns that status without another
 * waitpid.
 */
#include "netns_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace korvel::network::testing {

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps both ends out of other programs. The copies made on descriptors 1 and 2
  // below do not have the flag and survive the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno("pipe", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // The child starts with no blocked signals, whatever the test's threads do.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc is used below and not errno.
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While this process held a write end, the reader would never see the end of the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Error::FromErrno("start " + argv[0], rc);
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, fds[0]));
}

ChildProcess::ChildProcess(pid_t pid, int outFd) : pid_(pid), outFd_(outFd) {
  reader_ = std::thread([this] { collect(); });
}

ChildProcess::~ChildProcess() {
  Stop();
  if (reader_.joinable()) reader_.join();
  close(outFd_);
}

void ChildProcess::collect() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(outFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The lock is taken only after the read, so a silent child does not hold up callers of Output.
    std::lock_guard lock(mu_);
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      return;
    }
    output_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

bool ChildProcess::WaitForOutput(const std::string& text, Duration timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos || eof_; });
  // The wait can also end by timeout or end of output, so the text is looked up once more.
  return output_.find(text) != std::string::npos;
}

int ChildProcess::reap(int status) {
  stopped_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The reader ends only at the end of the pipe, so the output is complete once this returns.
  if (reader_.joinable()) reader_.join();
  return status_;
}

int ChildProcess::Stop() {
  if (stopped_) return status_;
  int status = 0;
  // A pidfd becomes readable when its process ends, which gives the wait a time limit that waitpid
  // lacks.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  kill(pid_, SIGTERM);
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    // Zero from poll means that 5000 ms passed and the process still runs.
    if (poll(&p, 1, 5000) == 0) kill(pid_, SIGKILL);
    close(pidfd);
  } else {
    kill(pid_, SIGKILL);  // no way to wait with a time limit: do not wait at all
  }
  waitpid(pid_, &status, 0);
  return reap(status);
}

int ChildProcess::Wait() {
  if (stopped_) return status_;
  int status = 0;
  waitpid(pid_, &status, 0);
  return reap(status);
}

std::string ChildProcess::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

RunResult RunCommand(const std::vector<std::string>& argv) {
  auto child = ChildProcess::Start(argv);
  if (!child) return {-1, child.error().Message()};
  int status = (*child)->Wait();
  return {status, (*child)->Output()};
}

}  // namespace korvel::network::testing
