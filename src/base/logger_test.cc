/*
 * Checks the line format against a fixed calendar time, so the expected text can be spelled out,
 * and checks live logging through a capture or a child process, where only the shape of the time
 * stamp can be matched. A capture must exist before the first message it is to see, and logging
 * returns to standard error when it goes out of scope.
 */
#include "base/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "base/error.h"

namespace korvel {
namespace {

struct tm fixedTime() {
  // The empty braces zero the fields not set below, such as the weekday; the formatter reads none
  // of those.
  struct tm t {};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;  // March
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  return t;
}

TEST(LoggerTest, LineHasZeroPaddedLocalTimePrefix) {
  EXPECT_EQ(FormatLogLine("[VPN] Connected", fixedTime()), "2024/03/05 07:08:09 [VPN] Connected\n");
  struct tm late = fixedTime();
  late.tm_year = 1999 - 1900;
  // Months count from 0, so 11 must print as 12.
  late.tm_mon = 11;
  late.tm_mday = 31;
  late.tm_hour = 23;
  late.tm_min = 59;
  late.tm_sec = 59;
  EXPECT_EQ(FormatLogLine("x", late), "1999/12/31 23:59:59 x\n");
}

TEST(LoggerTest, LineEndIsAddedOnlyWhenMissing) {
  EXPECT_EQ(FormatLogLine("done\n", fixedTime()), "2024/03/05 07:08:09 done\n");
  EXPECT_EQ(FormatLogLine("", fixedTime()), "2024/03/05 07:08:09 \n");
  // Only the last character decides: an inner line end stays, and the text after it gets no prefix
  // of its own.
  EXPECT_EQ(FormatLogLine("two\nlines", fixedTime()), "2024/03/05 07:08:09 two\nlines\n");
}

TEST(LoggerTest, LogfFormatsAndStampsWithCurrentTime) {
  LogCapture capture;
  Logf("API Client initialized: {}", "http://127.0.0.1:8080");
  Logf("Failed to load config: {} (using defaults)", Error::New("bad json"));
  ASSERT_EQ(capture.Lines().size(), 2u);
  EXPECT_TRUE(std::regex_match(
      capture.Lines()[0],
      std::regex(
          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} API Client initialized: http://127\.0\.0\.1:8080\n)")));
  EXPECT_EQ(capture.Messages(),
            (std::vector<std::string>{"API Client initialized: http://127.0.0.1:8080",
                                      "Failed to load config: bad json (using defaults)"}));
}

TEST(LoggerDeathTest, FatalfWritesTheLineThenExitsWithOne) {
  // This style runs the test binary afresh for the child instead of going on from a plain fork,
  // which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fatalf("Failed to initialize database: {}", Error::New("disk I/O error")),
              ::testing::ExitedWithCode(1),
              // std::regex: GoogleTest's own regular expressions on Windows know
              // neither classes nor counts.
              ::testing::Truly([](const std::string& out) {
                static const std::regex kLine(
                    "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                    "Failed to initialize database: disk I/O error\n");
                // regex_match must cover the child's whole error output, so an extra line would
                // fail the test.
                return std::regex_match(out, kLine);
              }));
}

}  // namespace
}  // namespace korvel
