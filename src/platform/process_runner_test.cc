/*
 * Runs real programs through SystemProcessRunner and checks what comes back as output and error.
 * It relies on printf, sh, env and cat being found in PATH; the commands cover literal arguments,
 * merged streams, exit codes, signals, failed starts, changed variables and empty input.
 */
#include "platform/process_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvel::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

CommandOutcome run(std::string program, std::vector<std::string> args,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
  return SystemProcessRunner()->Run(
      Command{.program = std::move(program), .args = std::move(args), .env = std::move(env)});
}

TEST(ProcessRunnerTest, ArgumentsArriveLiterallyWithoutAShell) {
  // printf repeats its format for each further argument, so the brackets show where one ends, and
  // the empty one still appears as [].
  CommandOutcome r = run("printf", {"[%s]", "a b", "$(echo injected)", "; echo x", "", "*"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.output, "[a b][$(echo injected)][; echo x][][*]");
}

TEST(ProcessRunnerTest, CapturesOutputAndErrorTogetherInOrder) {
  CommandOutcome r = run("sh", {"-c", "echo out; echo err >&2; echo out again"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.output, "out\nerr\nout again\n");
}

TEST(ProcessRunnerTest, ReportsExitStatusAndSignalWithTheOutput) {
  CommandOutcome exited = run("sh", {"-c", "echo partial; exit 3"});
  EXPECT_EQ(exited.err.Message(), "exit status 3");
  EXPECT_EQ(exited.output, "partial\n");

  // $$ is the shell's own process id, so the shell dies by the signal instead of returning a
  // status.
  CommandOutcome killed = run("sh", {"-c", "kill -KILL $$"});
  EXPECT_EQ(killed.err.Message(), "signal: killed");
}

TEST(ProcessRunnerTest, AProgramThatCannotStartGivesTheStartError) {
  CommandOutcome r = run("korvel-no-such-program", {"x"});
  EXPECT_EQ(r.err.Message(), "exec \"korvel-no-such-program\": no such file or directory");
  EXPECT_EQ(r.output, "");
}

TEST(ProcessRunnerTest, EnvironmentValuesAreAddedOrReplaced) {
  setenv("KORVEL_RUNNER_TEST_OLD", "old", 1);
  CommandOutcome r =
      run("env", {}, {{"KORVEL_RUNNER_TEST_NEW", "a b;$c"}, {"KORVEL_RUNNER_TEST_OLD", "new"}});
  // Removed before the ASSERT, which could leave the test early and let the variable reach later
  // ones.
  unsetenv("KORVEL_RUNNER_TEST_OLD");
  ASSERT_FALSE(r.err) << r.err.Message();
  // The newlines on both sides pin the whole line, so a value with extra text would fail.
  EXPECT_THAT(r.output, HasSubstr("\nKORVEL_RUNNER_TEST_NEW=a b;$c\n"));
  EXPECT_THAT(r.output, HasSubstr("\nKORVEL_RUNNER_TEST_OLD=new\n"));
  EXPECT_THAT(r.output, Not(HasSubstr("KORVEL_RUNNER_TEST_OLD=old")));
  EXPECT_THAT(r.output, HasSubstr("\nPATH="));
}

TEST(ProcessRunnerTest, StandardInputIsEmpty) {
  // cat would wait for ever on an inherited terminal or pipe.
  CommandOutcome r = run("cat", {});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace korvel::platform
