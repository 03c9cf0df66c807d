/*
 * Checks which options come out of good command lines, and the exact error text for bad ones.
 */
#include "backend/command_line.h"

#include <gtest/gtest.h>

namespace korvel::backend {
namespace {

TEST(ParseCommandLine, DefaultsAndFlags) {
  auto defaults = ParseCommandLine({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->host, "127.0.0.1");
  EXPECT_EQ(defaults->port, 8080);
  EXPECT_EQ(defaults->db_path, "korvel-backend.db");
  EXPECT_EQ(defaults->servers_path, "");

  // Mixes both ways of giving a value. The brackets around the IPv6 host are gone in the result,
  // and port 0 is accepted as the lowest valid one.
  auto set = ParseCommandLine({"--listen", "[::1]:0", "--db=x.db", "--servers", "s.json"});
  ASSERT_TRUE(set.ok()) << set.error().Message();
  EXPECT_EQ(set->host, "::1");
  EXPECT_EQ(set->port, 0);
  EXPECT_EQ(set->db_path, "x.db");
  EXPECT_EQ(set->servers_path, "s.json");
  EXPECT_TRUE(ParseCommandLine({"--help"})->help);
}

TEST(ParseCommandLine, ClearErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // 99999 fits an int but exceeds 65535, while "http" has no digits at all. "--db" and "--db="
  // differ: one lacks a value, the other has an empty one.
  const Case cases[] = {
      {{"--port", "1"}, "unknown argument \"--port\""},
      {{"--db"}, "--db needs a value"},
      {{"--db="}, "--db needs a file name"},
      {{"--listen", "127.0.0.1:99999"}, "--listen: invalid port \"99999\""},
      {{"--listen", "127.0.0.1:http"}, "--listen: invalid port \"http\""},
      {{"--listen", ":8080"}, "--listen: a host is required, e.g. 127.0.0.1"},
  };
  for (const Case& c : cases) {
    auto options = ParseCommandLine(c.args);
    ASSERT_FALSE(options.ok()) << c.want;
    EXPECT_EQ(options.error().Message(), c.want);
  }
  // Just the prefix is compared, because the rest of the message comes from SplitHostPort.
  EXPECT_EQ(ParseCommandLine({"--listen", "nohost"}).error().Message().rfind("--listen: ", 0), 0u);
}

}  // namespace
}  // namespace korvel::backend
