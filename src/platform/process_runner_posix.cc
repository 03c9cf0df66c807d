/*
 * Starts a program with posix_spawnp, collects its standard output and error through one pipe and
 * turns its wait status into an error. Run prepares the argument and environment arrays, starts
 * the child with the redirections of a SpawnSetup, closes its own write end, reads to the end and
 * then waits for the child. Failures before the child runs give an empty output; later ones keep
 * what was read.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/process_runner.h"

extern char** environ;

namespace korvel::platform {
namespace {

// Our environment with the command's variables put over it.
std::vector<std::string> childEnvironment(const Command& command) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // The name is compared exactly, case included, so PATH=/bin is dropped only when the command
    // sets PATH itself; the command's value is appended below.
    for (const auto& [key, value] : command.env) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : command.env) env.push_back(key + "=" + value);
  return env;
}

// The pointers lead into the strings of `texts`, which must stay alive and unchanged until the
// start is over. The null at the end is how argv and envp show their length.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

Error exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    // strsignal gives "Killed" for SIGKILL, which becomes "signal: killed".
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    return Errorf("signal: {}", name);
  }
  return Errorf("wait status {}", status);
}

// Owns the spawn attributes and file actions for one start.
class SpawnSetup {
 public:
  SpawnSetup(int output_fd) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Both streams share one pipe, so the reader gets their bytes in the order they were written.
    posix_spawn_file_actions_adddup2(&actions_, output_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, output_fd, STDERR_FILENO);
    // Signals we ignore (SIGPIPE) would stay ignored in the child; give it the defaults.
    posix_spawnattr_init(&attr_);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    // The two signal sets take effect only with these flags.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // The -1 keeps the destructor from closing the number again, which another thread may have been
  // given since.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

class PosixProcessRunner : public ProcessRunner {
 public:
  CommandOutcome Run(const Command& command) override {
    int fds[2];
    // Close-on-exec, so that a process started by another thread meanwhile does
    // not keep our pipe open; dup2 gives the child its own inheritable copies.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {"", Error::FromErrno("pipe", errno)};
    Descriptor read_end(fds[0]);
    Descriptor write_end(fds[1]);

    std::vector<std::string> argv_texts{command.program};
    argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv = pointersTo(argv_texts);
    std::vector<std::string> env_texts = childEnvironment(command);
    std::vector<char*> envp = pointersTo(env_texts);

    pid_t pid;
    int rc;
    {
      SpawnSetup setup(write_end.get());
      rc = ::posix_spawnp(&pid, command.program.c_str(), setup.actions(), setup.attr(), argv.data(),
                          envp.data());
    }
    // The pipe ends only when its last writer is closed; with our copy open, readToEnd would never
    // return.
    write_end.Reset();
    // posix_spawnp returns the error number itself and need not set errno.
    if (rc != 0) return {"", Error::FromErrno(fmt::format("exec \"{}\"", command.program), rc)};

    CommandOutcome outcome;
    // Reading comes before waiting: a child that fills the pipe blocks until someone reads, so
    // waiting first could hang both.
    outcome.output = readToEnd(read_end.get());
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        outcome.err = Error::FromErrno("wait", errno);
        return outcome;
      }
    }
    outcome.err = exitError(status);
    return outcome;
  }
};

}  // namespace

std::shared_ptr<ProcessRunner> SystemProcessRunner() {
  static const auto runner = std::make_shared<PosixProcessRunner>();
  return runner;
}

}  // namespace korvel::platform
