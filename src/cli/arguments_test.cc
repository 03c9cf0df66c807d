/*
 * Checks ParseCommandArguments through the fields it fills and the exact text of its errors.
 * Comparing whole messages, not fragments, also shows that no part of a transport config slipped
 * into them.
 */
#include "cli/arguments.h"

#include <gtest/gtest.h>

namespace korvel::cli {
namespace {

TEST(CommandArguments, ReadsBothFlagFormsAndTheAddress) {
  Result<CommandArguments> a =
      ParseCommandArguments({"--transport", "ss://key@h:1", "example.com:80", "--wait=0.5"});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->transport, "ss://key@h:1");
  EXPECT_EQ(a->address, "example.com:80");
  EXPECT_DOUBLE_EQ(a->wait_seconds, 0.5);
  EXPECT_TRUE(a->half_close);
  // An empty string given as a separate argument counts as a value, unlike a flag with nothing
  // after it.
  a = ParseCommandArguments({"--no-half-close", "--transport", "", "h:1"});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->half_close);
  EXPECT_EQ(a->transport, "");
  // Only the '=' right after the flag name splits; the rest, including '|' and '@', is kept
  // verbatim.
  a = ParseCommandArguments({"--transport=socks5://u:p@h:1|ss://k@h:2", "h:3"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->transport, "socks5://u:p@h:1|ss://k@h:2");
}

TEST(CommandArguments, ErrorsNeverQuoteTheTransport) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The cases cover a missing value, zero and two positionals, a config glued to its flag, a
  // non-number, and --stats with its value absent or empty.
  const Case cases[] = {
      {{"--transport"}, "flag --transport needs a value"},
      {{"--transport", "ss://secret@h:1"}, "expected exactly one HOST:PORT argument"},
      {{"--transport=ss://secret@h:1", "a:1", "b:2"}, "expected exactly one HOST:PORT argument"},
      {{"--transportss://secret@h:1", "a:1"}, "unknown flag --transportss"},
      {{"--wait", "soon", "a:1"}, "invalid --wait value soon"},
      {{"--stats"}, "flag --stats needs a value"},
      {{"--stats=", "a:1"}, "flag --stats needs a value"},
  };
  for (const Case& c : cases) {
    Result<CommandArguments> a = ParseCommandArguments(c.args);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), c.want);
  }
}

TEST(CommandArguments, CommandsWithoutAddressRefuseOneWithoutQuotingIt) {
  Result<CommandArguments> a =
      ParseCommandArguments({"--transport", "ss://key@h:1"}, AddressArgument::kNone);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->transport, "ss://key@h:1");
  EXPECT_EQ(a->stats_file, "");
  a = ParseCommandArguments({"--stats", "/tmp/s", "--transport=ss://key@h:1"},
                            AddressArgument::kNone);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->stats_file, "/tmp/s");
  // A config whose --transport was forgotten is parsed as a positional, so the message must not
  // repeat it.
  a = ParseCommandArguments({"ss://secret@h:1"}, AddressArgument::kNone);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "expected no HOST:PORT argument");
}

}  // namespace
}  // namespace korvel::cli
