/*
 * Compares the built command and URLs with exact expected text, without starting a browser.
 */
#include "shell/browser_launch.h"

#include <gtest/gtest.h>

namespace korvel::shell {
namespace {

// The list is compared as a whole, so the order of the arguments counts too. The profile path
// holds ä and a space: the letter must arrive as the UTF-8 bytes C3 A4 and the space unquoted.
TEST(BrowserLaunch, AppWindowCommandGivesTheWindowAProfileOfItsOwn) {
  platform::Command command =
      AppWindowCommand("/usr/bin/chromium", "file:///home/a/KorvelVPN/open-window.html",
                       std::filesystem::path(u8"/home/ä b/KorvelVPN/browser-profile"), 1100, 750);
  EXPECT_EQ(command.program, "/usr/bin/chromium");
  EXPECT_EQ(command.args, (std::vector<std::string>{
                              "--app=file:///home/a/KorvelVPN/open-window.html",
                              "--user-data-dir=/home/\xC3\xA4 b/KorvelVPN/browser-profile",
                              "--window-size=1100,750",
                              "--no-first-run",
                              "--no-default-browser-check",
                          }));
  EXPECT_TRUE(command.env.empty());
}

// In the last path, # would start a fragment, ? a query and % an escape if they stayed plain, and
// the URL would name another file.
TEST(BrowserLaunch, FileURLEscapesWhatAURLCannotHold) {
  struct Case {
    std::u8string path;
    std::string url;
  } cases[] = {
      {u8"/home/ann/.config/KorvelVPN/open-window.html",
       "file:///home/ann/.config/KorvelVPN/open-window.html"},
      {u8"/home/Ann Lee/KorvelVPN/open-window.html",
       "file:///home/Ann%20Lee/KorvelVPN/open-window.html"},
      {u8"/home/jörg/#1?&%/x.html", "file:///home/j%C3%B6rg/%231%3F%26%25/x.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(FileURL(std::filesystem::path(c.path)), c.url);
  }
}

}  // namespace
}  // namespace korvel::shell
