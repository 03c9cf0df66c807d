/*
 * Turns a command that talks over standard input and output into a loopback TCP service. The
 * constructor opens a listener and starts one thread, which spawns a child for each accepted
 * connection. That thread adds PIDs under mu_, and Errors() takes the same lock to learn which
 * files to read. The destructor joins the thread first, so it can walk the list without the lock.
 */
#include "tests/strategies/cli_forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/peer_process.h"

extern char** environ;

namespace korvel::testing {

CliForwarder::CliForwarder(std::string cli, std::string config, std::string target)
    : cli_(std::move(cli)),
      config_(std::move(config)),
      target_(std::move(target)),
      dir_(MakeTempDir()) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // port_ stays 0 and no thread starts, which is how a caller sees the failure.
    return;
  }
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void CliForwarder::acceptLoop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_) {
      close(fd);
      return;
    }
    std::lock_guard lock(mu_);
    // Named by the index the PID will get, so Errors() can find it. If a spawn fails, the next one
    // reuses the name and truncates the file.
    const std::string err_path = dir_ + "/stderr-" + std::to_string(pids_.size());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose close-on-exec, so the command keeps them while the original
    // descriptor closes at exec.
    posix_spawn_file_actions_adddup2(&actions, fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {cli_, "dial", "--transport", config_, target_};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, cli_.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
      pids_.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fd);  // the command holds it now
  }
}

CliForwarder::~CliForwarder() {
  // Set before the shutdown, so a connection accepted in between is closed without a command.
  stopping_ = true;
  if (listen_fd_ >= 0) {
    shutdown(listen_fd_, SHUT_RDWR);  // wakes the acceptor
    // Not joinable when the constructor returned early.
    if (acceptor_.joinable()) acceptor_.join();
    close(listen_fd_);
  }
  for (pid_t pid : pids_) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  std::filesystem::remove_all(dir_);
}

std::string CliForwarder::Errors() const {
  std::lock_guard lock(mu_);
  std::string all;
  for (size_t i = 0; i < pids_.size(); ++i) {
    std::ifstream in(dir_ + "/stderr-" + std::to_string(i));
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

}  // namespace korvel::testing
