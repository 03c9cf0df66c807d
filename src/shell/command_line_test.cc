/*
 * Runs tables of argument lists through ParseCommandLine. One table holds accepted lists with the
 * fields they must produce, the other refused lists with their exact messages. The parser keeps no
 * state between calls, so the cases are independent and new ones can go anywhere in a table.
 */
#include "shell/command_line.h"

#include <gtest/gtest.h>

namespace korvel::shell {
namespace {

using Mode = CommandLine::Mode;

// Covers both spellings of an option, separate and with '=', and the two ends of the port range, 0
// and 65535. The cases with --help also expect the other options' values, since help changes the
// mode and keeps the rest.
TEST(CommandLine, Modes) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    std::string host;
    uint16_t port;
    // The default lets a case without a browser leave the field out, and still checks that none
    // was set.
    std::string browser = "";
  } cases[] = {
      {{}, Mode::kWindow, "", 0},
      {{"--serve", "127.0.0.1:8765"}, Mode::kServe, "127.0.0.1", 8765},
      {{"--serve=127.0.0.1:0"}, Mode::kServe, "127.0.0.1", 0},
      {{"--serve", "127.1.2.3:65535"}, Mode::kServe, "127.1.2.3", 65535},
      {{"--serve", "[::1]:9000"}, Mode::kServe, "::1", 9000},
      {{"--help"}, Mode::kHelp, "", 0},
      {{"--serve", "127.0.0.1:1", "--help"}, Mode::kHelp, "127.0.0.1", 1},
      {{"--app-window"}, Mode::kAppWindow, "", 0},
      {{"--browser", "/usr/bin/chromium"}, Mode::kAppWindow, "", 0, "/usr/bin/chromium"},
      {{"--app-window", "--browser=C:\\Edge\\msedge.exe"},
       Mode::kAppWindow,
       "",
       0,
       "C:\\Edge\\msedge.exe"},
      {{"--browser", "b", "--help"}, Mode::kHelp, "", 0, "b"},
  };
  for (const Case& c : cases) {
    auto line = ParseCommandLine(c.args);
    // Must stop the test here, because a failed result has no CommandLine for the checks below to
    // read.
    ASSERT_TRUE(line.ok()) << line.error().Message();
    EXPECT_EQ(line->mode, c.mode);
    EXPECT_EQ(line->serve_host, c.host);
    EXPECT_EQ(line->serve_port, c.port);
    EXPECT_EQ(line->browser, c.browser);
  }
}

TEST(CommandLine, RefusesAnythingButLoopback) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--serve", "0.0.0.0:8765"},
       "--serve: 0.0.0.0 is not a loopback address (use 127.0.0.1 or ::1)"},
      {{"--serve", "192.168.1.5:80"},
       "--serve: 192.168.1.5 is not a loopback address (use 127.0.0.1 or ::1)"},
      {{"--serve", "[::]:80"}, "--serve: :: is not a loopback address (use 127.0.0.1 or ::1)"},
      {{"--serve", "localhost:80"},
       "--serve: localhost is not a loopback address (use 127.0.0.1 or ::1)"},
      {{"--serve", "127.0.0.1:65536"}, "--serve: invalid port \"65536\""},
      {{"--serve", "127.0.0.1:http"}, "--serve: invalid port \"http\""},
      {{"--serve", "127.0.0.1:"}, "--serve: invalid port \"\""},
      {{"--serve"}, "--serve needs an address, e.g. 127.0.0.1:8765"},
      {{"--window"}, "unknown argument \"--window\""},
      {{"--browser"}, "--browser needs a program, e.g. /usr/bin/chromium"},
      {{"--browser="}, "--browser needs a program, e.g. /usr/bin/chromium"},
      {{"--serve", "127.0.0.1:0", "--app-window"},
       "--serve has no window: it does not go with --app-window or --browser"},
      {{"--browser", "b", "--serve=127.0.0.1:0"},
       "--serve has no window: it does not go with --app-window or --browser"},
  };
  for (const Case& c : cases) {
    auto line = ParseCommandLine(c.args);
    // Prints the last argument to identify the case, so each case needs at least one.
    ASSERT_FALSE(line.ok()) << c.args.back();
    EXPECT_EQ(line.error().Message(), c.error);
  }
  // An address without a port fails in SplitHostPort; only the refusal is checked, so the test
  // does not depend on that function's wording.
  EXPECT_FALSE(ParseCommandLine({"--serve", "127.0.0.1"}).ok());
}

}  // namespace
}  // namespace korvel::shell
