#include "shell/command_line.h"

#include <gtest/gtest.h>

namespace korvel::shell {
namespace {

using Mode = CommandLine::Mode;

TEST(CommandLine, Modes) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    std::string host;
    uint16_t port;
  } cases[] = {
      {{}, Mode::kWindow, "", 0},
      {{"--serve", "127.0.0.1:8765"}, Mode::kServe, "127.0.0.1", 8765},
      {{"--serve=127.0.0.1:0"}, Mode::kServe, "127.0.0.1", 0},
      {{"--serve", "127.1.2.3:65535"}, Mode::kServe, "127.1.2.3", 65535},
      {{"--serve", "[::1]:9000"}, Mode::kServe, "::1", 9000},
      {{"--help"}, Mode::kHelp, "", 0},
      {{"--serve", "127.0.0.1:1", "--help"}, Mode::kHelp, "127.0.0.1", 1},
  };
  for (const Case& c : cases) {
    auto line = ParseCommandLine(c.args);
    ASSERT_TRUE(line.ok()) << line.error().Message();
    EXPECT_EQ(line->mode, c.mode);
    EXPECT_EQ(line->serve_host, c.host);
    EXPECT_EQ(line->serve_port, c.port);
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
  };
  for (const Case& c : cases) {
    auto line = ParseCommandLine(c.args);
    ASSERT_FALSE(line.ok()) << c.args.back();
    EXPECT_EQ(line.error().Message(), c.error);
  }
  EXPECT_FALSE(ParseCommandLine({"--serve", "127.0.0.1"}).ok());
}

}  // namespace
}  // namespace korvel::shell
