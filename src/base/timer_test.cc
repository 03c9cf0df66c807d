#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/task.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

constexpr auto kLongWait = 20s;

// Callbacks run as tasks and capture the test's locals by reference, so a test
// waits for them before its locals go away; TearDown checks that none is left.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { tasks_before_ = LiveTasks(); }
  void TearDown() override { EXPECT_TRUE(WaitForLiveTasks(tasks_before_, kLongWait)); }

  void waitForCallbacks() {
    if (!WaitForLiveTasks(tasks_before_, kLongWait)) {
      ADD_FAILURE() << "a timer callback is still running";
      std::abort();  // it refers to this test's locals
    }
  }

  Context longWait() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kLongWait);
    cancels_.push_back(cancel);
    return ctx;
  }

 private:
  size_t tasks_before_ = 0;
  std::vector<CancelFunc> cancels_;
};

TEST_F(TimerTest, FiresOnceNotBeforeItsTime) {
  auto start = Clock::now();
  std::atomic<int> runs{0};
  Event fired;
  std::atomic<TimePoint> fired_at{};
  Timer t = AfterFunc(30ms, [&] {
    fired_at = Clock::now();
    ++runs;
    fired.Fire();
  });
  ASSERT_TRUE(t);
  ASSERT_FALSE(fired.Wait(longWait()));
  EXPECT_GE(fired_at.load(), start + 30ms);
  EXPECT_FALSE(t.Stop());  // already started
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs, 1);
  waitForCallbacks();
}

TEST_F(TimerTest, SlowCallbackDoesNotHoldUpOtherTimers) {
  Event release, quick_fired;
  Timer slow = AfterFunc(1ms, [&] { release.Wait(Context()); });
  Timer quick = AfterFunc(5ms, [&] { quick_fired.Fire(); });
  EXPECT_FALSE(quick_fired.Wait(longWait()));
  release.Fire();
  waitForCallbacks();
}

TEST_F(TimerTest, StopPreventsTheCallback) {
  std::atomic<bool> ran{false};
  Timer t = AfterFunc(20ms, [&] { ran = true; });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());             // nothing left to stop
  std::this_thread::sleep_for(60ms);  // a timer that was not stopped would have run
  EXPECT_FALSE(ran);
  waitForCallbacks();
}

TEST_F(TimerTest, ResetRearmsArmedAndExpiredTimers) {
  std::atomic<int> runs{0};
  BoundedQueue<int> fired(8);
  Timer t = AfterFunc(1h, [&] { fired.TryPush(++runs); });
  EXPECT_TRUE(t.Reset(5ms));  // was armed
  Context ctx = longWait();
  EXPECT_EQ(**fired.Pop(ctx), 1);

  EXPECT_FALSE(t.Reset(5ms));  // had fired: armed for one more run
  EXPECT_EQ(**fired.Pop(ctx), 2);

  EXPECT_FALSE(t.Reset(1h));
  EXPECT_TRUE(t.Stop());
  EXPECT_EQ(runs, 2);
  waitForCallbacks();
}

TEST_F(TimerTest, ResetPushesTheDeadlineBack) {
  auto start = Clock::now();
  Event fired;
  std::atomic<TimePoint> fired_at{};
  Timer t = AfterFunc(10ms, [&] {
    fired_at = Clock::now();
    fired.Fire();
  });
  t.Reset(80ms);
  ASSERT_FALSE(fired.Wait(longWait()));
  EXPECT_GE(fired_at.load(), start + 80ms);
  waitForCallbacks();
}

TEST_F(TimerTest, CopiesShareOneTimer) {
  std::atomic<bool> ran{false};
  Timer a = AfterFunc(1h, [&] { ran = true; });
  Timer b = a;
  EXPECT_TRUE(b.Stop());
  EXPECT_FALSE(a.Stop());
  waitForCallbacks();
}

TEST_F(TimerTest, ManyTimersWithResetsAndStops) {
  // Thousands of timers share one heap; in-place re-arming and removal must keep
  // every other entry intact.
  constexpr int kTimers = 3000;
  struct Tally {
    std::mutex mu;
    std::condition_variable cv;
    int runs = 0;
    std::vector<int> ran_by_index = std::vector<int>(kTimers, 0);
  } tally;
  std::vector<Timer> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(AfterFunc(std::chrono::microseconds((i * 7919) % 30000), [&tally, i] {
      std::lock_guard lock(tally.mu);
      ++tally.ran_by_index[i];
      ++tally.runs;
      tally.cv.notify_all();
    }));
  }
  // A stopped timer runs never; a Reset of one that was still pending moves it (one
  // run), a Reset of one that had fired already arms it again (two runs).
  std::vector<int> expected_runs(kTimers, 1);
  for (int i = 0; i < kTimers; ++i) {
    if (i % 3 == 1 && !timers[i].Reset(std::chrono::microseconds(i % 5000))) expected_runs[i] = 2;
    if (i % 3 == 0 && timers[i].Stop()) expected_runs[i] = 0;
  }
  int expected = 0;
  for (int n : expected_runs) expected += n;

  std::unique_lock lock(tally.mu);
  ASSERT_TRUE(tally.cv.wait_for(lock, kLongWait, [&] { return tally.runs == expected; }));
  for (int i = 0; i < kTimers; ++i) {
    EXPECT_EQ(tally.ran_by_index[i], expected_runs[i]) << "timer " << i;
  }
  lock.unlock();
  waitForCallbacks();
}

TEST_F(TimerTest, ResetRacingWithFiringStillFiresAfterTheReset) {
  // Whether a Reset catches the timer pending or just after it fired, the timer
  // fires again after that Reset.
  for (int round = 0; round < 50; ++round) {
    struct State {
      std::atomic<bool> reset_done{false};
      Event fired_after_reset;
    };
    auto state = std::make_shared<State>();
    Timer t = AfterFunc(std::chrono::microseconds(round * 20), [state] {
      if (state->reset_done) state->fired_after_reset.Fire();
    });
    std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
    t.Reset(1ms);
    state->reset_done = true;
    ASSERT_FALSE(state->fired_after_reset.Wait(longWait())) << "round " << round;
    t.Stop();
  }
}

TEST_F(TimerTest, EmptyTimerIsHarmless) {
  Timer t;
  EXPECT_FALSE(t);
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(t.Reset(1ms));
}

}  // namespace
}  // namespace korvel
