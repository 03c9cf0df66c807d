/*
 * Finds programs in PATH and starts them with posix_spawn. StartDetached does the spawning;
 * OpenInDefaultBrowser only builds an xdg-open command for it, and FindAppWindowBrowser shares its
 * PATH search. The returned error covers the start alone: how the child ended is learned later on
 * a detached thread and goes to the log.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "shell/browser_launch.h"

extern char** environ;

namespace korvel::shell {
namespace {

bool isExecutable(const std::string& path) {
  struct stat st {};
  // The file type matters because a directory can pass the X_OK test too. stat follows symbolic
  // links, so a link to a program counts.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string findInPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    size_t end = dirs.find(':');
    std::string_view dir = dirs.substr(0, end);
    // For "/usr/bin:/bin" the first turn takes /usr/bin and leaves "/bin"; the last entry has no
    // colon, so it leaves nothing and ends the loop.
    dirs = end == std::string_view::npos ? std::string_view() : dirs.substr(end + 1);
    if (dir.empty()) continue;  // never the working directory
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (isExecutable(candidate)) return candidate;
  }
  return "";
}

void logEnd(const std::string& program, int status) {
  if (WIFEXITED(status)) {
    Logf("App window: {} ended with exit status {}", program, WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    Logf("App window: {} ended by signal {}", program, WTERMSIG(status));
  }
}

}  // namespace

std::string FindAppWindowBrowser() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "microsoft-edge"}) {
    if (std::string found = findInPath(name); !found.empty()) return found;
  }
  return "";
}

Error StartDetached(const platform::Command& command) {
  std::string program = command.program;
  // posix_spawn does not search PATH, so a bare name is resolved here; a name with a slash is used
  // as it stands.
  if (program.find('/') == std::string::npos) {
    program = findInPath(program);
    if (program.empty()) {
      return Errorf("exec: \"{}\": executable file not found in $PATH", command.program);
    }
  }
  // argv[0] keeps the name the caller gave. argv points into these strings, so the vector must be
  // complete before the pointers are taken and must outlive the spawn.
  std::vector<std::string> texts{command.program};
  texts.insert(texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (std::string& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  // The program blocks its stop signals for the thread that waits for them; the
  // browser gets the usual ones back.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Clearing the mask is not enough: a signal ignored here would stay ignored after exec, so these
  // get their default action back.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attrs, &none);
  posix_spawnattr_setsigdefault(&attrs, &defaults);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attrs, argv.data(), environ);
  posix_spawnattr_destroy(&attrs);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return Errorf("exec: \"{}\": {}", command.program, std::strerror(rc));

  // Captures copies, as the caller returns at once. The wait also reaps the child, which would
  // otherwise stay a zombie while this program runs.
  std::thread([pid, program] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    logEnd(program, status);
  }).detach();
  return {};
}

Error OpenInDefaultBrowser(const std::string& target) {
  platform::Command command;
  command.program = "xdg-open";
  command.args = {target};
  return StartDetached(command);
}

}  // namespace korvel::shell
