/*
 * Starts the child program that lies in the same directory as the test and compares what it prints
 * or returns with fixed texts. childPath finds it and runChild passes it to SystemProcessRunner
 * with the mode as first argument, so the search through PATH is used only in the test for a
 * missing program.
 */
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process_runner.h"
#include "platform/windows/system_text.h"

namespace korvel::platform {
namespace {

// The child program built beside this test (process_runner_test_child_windows.cc).
std::string childPath() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  path.resize(path.find_last_of(L"\\/") + 1);
  return windows::Narrow(path + L"process_runner_test_child.exe");
}

CommandOutcome runChild(std::vector<std::string> args,
                        std::vector<std::pair<std::string, std::string>> env = {}) {
  return SystemProcessRunner()->Run(
      Command{.program = childPath(), .args = std::move(args), .env = std::move(env)});
}

TEST(WindowsProcessRunnerTest, ArgumentsArriveAsWrittenThroughTheCommandLine) {
  // No shell takes part, so %PATH% is not expanded and & starts no second command; the brackets
  // printed by the child show where an argument ends.
  CommandOutcome r = runChild({"args", "a b", "\"quoted\"", "back\\slash\\", "", "%PATH%",
                               "& echo injected", "name=\"KorvelVPN\"", "Jörg"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.output,
            "[a b][\"quoted\"][back\\slash\\][][%PATH%][& echo injected][name=\"KorvelVPN\"][Jörg]");
}

TEST(WindowsProcessRunnerTest, CapturesOutputAndErrorTogetherInOrder) {
  CommandOutcome r = runChild({"streams"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.output, "out\nerr\nout again\n");
}

TEST(WindowsProcessRunnerTest, ReportsTheExitStatusWithTheOutput) {
  CommandOutcome r = runChild({"exit", "3"});
  EXPECT_EQ(r.err.Message(), "exit status 3");
  EXPECT_EQ(r.output, "partial\n");
}

TEST(WindowsProcessRunnerTest, AProgramNotOnThePathIsNotFound) {
  // The search adds .exe, but the message keeps the name as it was given.
  CommandOutcome r =
      SystemProcessRunner()->Run(Command{.program = "korvel-no-such-program", .args = {}, .env = {}});
  EXPECT_EQ(r.err.Message(),
            "exec: \"korvel-no-such-program\": executable file not found in %PATH%");
  EXPECT_EQ(r.output, "");
}

TEST(WindowsProcessRunnerTest, EnvironmentValuesAreAddedOrReplaced) {
  SetEnvironmentVariableW(L"KORVEL_RUNNER_TEST_OLD", L"old");
  CommandOutcome replaced = runChild({"env", "KORVEL_RUNNER_TEST_OLD"},
                                     {{"korvel_runner_test_old", "new; & $x"}});
  // A second run without the override shows that it went into the child's block alone and left our
  // own variable as it was.
  CommandOutcome kept = runChild({"env", "KORVEL_RUNNER_TEST_OLD"});
  SetEnvironmentVariableW(L"KORVEL_RUNNER_TEST_OLD", nullptr);
  ASSERT_FALSE(replaced.err) << replaced.err.Message();
  // Names are matched without regard to case, as Windows does.
  EXPECT_EQ(replaced.output, "new; & $x");
  EXPECT_EQ(kept.output, "old");
}

TEST(WindowsProcessRunnerTest, StandardInputIsEmpty) {
  // Reading NUL ends at once, so the child counts 0 bytes.
  CommandOutcome r = runChild({"stdin"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.output, "0");
}

}  // namespace
}  // namespace korvel::platform
