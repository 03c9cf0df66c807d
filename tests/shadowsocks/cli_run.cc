/*
 * Runs a command-line program as a child process and collects its output, its error text and its
 * exit status. Standard input and output go through pipes and standard error through a file in a
 * temporary directory, so only one stream has to be drained while the child runs. The input is
 * written in full before the output is read to its end, and the child is waited for last.
 */
#include "tests/shadowsocks/cli_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/peer_process.h"

extern char** environ;

namespace korvel::testing {

CliRun RunKorvelCli(const std::vector<std::string>& args, const std::string& input,
                    bool hold_input) {
  // A command that fails early may close its input before all of it is written.
  signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
  // own input open; the copies made by dup2 do not carry the flag.
  EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  const std::string dir = MakeTempDir();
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
  // With this copy left open, the read loop below would never see the end of the output.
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
  // A child ended by a signal has no exit code and is reported as -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(err_path);
  std::stringstream text;
  text << err.rdbuf();
  run.err = text.str();
  std::filesystem::remove_all(dir);
  return run;
}

}  // namespace korvel::testing
