/*
 * Checks the decimal parser against a table of inputs, each with either the value it must give or
 * the full error message.
 */
#include "configurl/decimal_int.h"

#include <gtest/gtest.h>

namespace korvel::configurl {
namespace {

TEST(DecimalInt, ReadsSignedDecimalsAndNothingElse) {
  struct Case {
    std::string text;
    int64_t want;
    std::string err;
  };
  // Both int64 limits must parse, and one above the upper limit must be reported as out of range
  // rather than as bad syntax. The refused forms include a double sign, surrounding spaces, a hex
  // prefix and a digit separator.
  const Case cases[] = {
      {"0", 0, ""},
      {"17", 17, ""},
      {"+5", 5, ""},
      {"-10", -10, ""},
      {"007", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"-", 0, "parsing \"-\": invalid syntax"},
      {"+-1", 0, "parsing \"+-1\": invalid syntax"},
      {" 5", 0, "parsing \" 5\": invalid syntax"},
      {"5 ", 0, "parsing \"5 \": invalid syntax"},
      {"0x10", 0, "parsing \"0x10\": invalid syntax"},
      {"1_000", 0, "parsing \"1_000\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> got = ParseDecimalInt(c.text);
    // An empty err marks a row that must succeed; `want` is ignored in the others.
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace korvel::configurl
