/*
 * Compares the quoted form of single arguments and two joined command lines with fixed texts; it
 * starts no process, so it needs no Windows.
 */
#include "platform/process_runner_command_line.h"

#include <gtest/gtest.h>

namespace korvel::platform {
namespace {

TEST(WindowsCommandLineTest, QuotesOnlyWhatCommandLineToArgvWWouldSplitOrUnescape) {
  struct Case {
    std::string arg;
    std::string quoted;
  } cases[] = {
      {"interface", "interface"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {R"(name="KorvelVPN")", R"("name=\"KorvelVPN\"")"},
      {R"(C:\dir\file)", R"(C:\dir\file)"},
      {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\b c)", R"("a\\b c")"},
  };
  // For a\"b the one backslash is doubled and the quote gets another, which makes three before it;
  // in a\\b c no quote follows, so the two stay as they are.
  for (const Case& c : cases) EXPECT_EQ(QuoteWindowsArgument(c.arg), c.quoted) << c.arg;
}

TEST(WindowsCommandLineTest, JoinsProgramAndArguments) {
  EXPECT_EQ(WindowsCommandLine("powershell", {"-NoProfile", "-Command", "a 'b'"}),
            "powershell -NoProfile -Command \"a 'b'\"");
  EXPECT_EQ(WindowsCommandLine(R"(C:\Program Files\x.exe)", {"y"}),
            R"("C:\Program Files\x.exe" y)");
}

}  // namespace
}  // namespace korvel::platform
