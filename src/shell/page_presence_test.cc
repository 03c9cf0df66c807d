#include "shell/page_presence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace korvel::shell {
namespace {

using namespace std::chrono_literals;
using Outcome = PagePresence::Outcome;

// Short periods, so that the waits below are far longer than either: a wait
// that has not ended by then is one that would not end at all.
constexpr PagePresence::Timing kTiming{100ms, 50ms};
constexpr auto kLongAfter = 500ms;

std::future<Outcome> waitAsync(PagePresence& presence) {
  return std::async(std::launch::async, [&presence] { return presence.Wait(); });
}

TEST(PagePresence, EndsTheWaitForEachReason) {
  struct Case {
    const char* name;
    void (*events)(PagePresence&);
    Outcome outcome;
  } cases[] = {
      {"never checked in", [](PagePresence&) {}, Outcome::kNeverCame},
      {"window closed",
       [](PagePresence& p) {
         p.Opened();
         p.Closed();
       },
       Outcome::kPageGone},
      {"reloaded, then closed",
       [](PagePresence& p) {
         p.Opened();
         p.Opened();  // the new page's stream opens before the old one's closes
         p.Closed();
         p.Closed();
       },
       Outcome::kPageGone},
      {"quit while open",
       [](PagePresence& p) {
         p.Opened();
         p.Quit();
       },
       Outcome::kQuit},
      {"stop signal while open",
       [](PagePresence& p) {
         p.Opened();
         p.Cancel();
       },
       Outcome::kCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PagePresence presence(kTiming);
    c.events(presence);
    EXPECT_EQ(presence.Wait(), c.outcome);
  }
}

TEST(PagePresence, AnOpenStreamKeepsThePageLongPastTheGracePeriod) {
  PagePresence presence(kTiming);
  presence.Opened();
  auto outcome = waitAsync(presence);
  EXPECT_EQ(outcome.wait_for(kLongAfter), std::future_status::timeout);

  presence.Closed();
  EXPECT_EQ(outcome.get(), Outcome::kPageGone);
}

TEST(PagePresence, AStreamOpenedWithinTheGracePeriodKeepsThePage) {
  PagePresence presence(kTiming);
  presence.Opened();
  auto outcome = waitAsync(presence);
  presence.Closed();  // a reload: the new page checks in at once
  presence.Opened();
  EXPECT_EQ(outcome.wait_for(kLongAfter), std::future_status::timeout);

  presence.Quit();
  EXPECT_EQ(outcome.get(), Outcome::kQuit);
}

}  // namespace
}  // namespace korvel::shell
