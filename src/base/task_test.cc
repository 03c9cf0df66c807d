/*
 * Exercises Go, the live-task count and WaitGroup with real threads. Most tests record LiveTasks()
 * first and end by waiting for the count to come back to that value. The wait matters because many
 * task lambdas capture the test's locals by reference, so they must have returned before those
 * locals are destroyed.
 */
#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace korvel {
namespace {

using namespace std::chrono_literals;

constexpr auto kLongWait = 20s;

TEST(TaskTest, LiveTasksCountsRunningTasksAndReturnsToStart) {
  size_t before = LiveTasks();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int started = 0;
  for (int i = 0; i < 5; ++i) {
    Go([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    // A task can't return before release is set, and that needs mu, so with started == 5 the count
    // is exactly before + 5.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kLongWait, [&] { return started == 5; }));
    EXPECT_EQ(LiveTasks(), before + 5);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(WaitForLiveTasks(before, kLongWait));
}

TEST(TaskTest, CapturesAreReleasedBeforeTheTaskCountsAsFinished) {
  size_t before = LiveTasks();
  auto payload = std::make_shared<int>(1);
  std::weak_ptr<int> watch = payload;
  // The move leaves the closure with the only strong reference, so watch expires when the worker
  // destroys its job, which it does before lowering the count.
  Go([payload = std::move(payload)] {});
  ASSERT_TRUE(WaitForLiveTasks(before, kLongWait));
  EXPECT_TRUE(watch.expired());
}

TEST(TaskTest, EveryTaskGetsAThreadAtOnce) {
  // Tasks block on each other (as relay directions and dial attempts do), so Go
  // must never queue one behind another.
  constexpr int kTasks = 150;
  size_t before = LiveTasks();
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  for (int i = 0; i < kTasks; ++i) {
    Go([&] {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      // Each task keeps its thread until all 150 have arrived; one queued behind another would
      // leave arrived short until the timeout.
      cv.wait_for(lock, kLongWait, [&] { return arrived == kTasks; });
    });
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, kLongWait, [&] { return arrived == kTasks; }));
  }
  EXPECT_TRUE(WaitForLiveTasks(before, kLongWait));
}

TEST(TaskTest, IdleThreadsAreReused) {
  size_t before = LiveTasks();
  std::set<std::thread::id> threads;
  std::mutex mu;
  constexpr int kRuns = 20;
  for (int i = 0; i < kRuns; ++i) {
    Go([&] {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    });
    // The count drops before the worker parks itself, so the next Go may still find no idle
    // thread. Hence the loose bound below: fewer than 20 thread ids, not exactly one.
    ASSERT_TRUE(WaitForLiveTasks(before, kLongWait));
  }
  std::lock_guard lock(mu);
  EXPECT_LT(threads.size(), static_cast<size_t>(kRuns));
}

TEST(TaskTest, TaskStackHoldsAModerateFrame) {
  size_t before = LiveTasks();
  std::atomic<int> sum{0};
  Go([&] {
    // Takes half of the 256 KiB stack; volatile keeps the writes, one in every 4096 bytes.
    volatile char frame[128 * 1024];
    for (size_t i = 0; i < sizeof frame; i += 4096) frame[i] = 1;
    sum = frame[0] + frame[4096];
  });
  ASSERT_TRUE(WaitForLiveTasks(before, kLongWait));
  EXPECT_EQ(sum, 2);
}

TEST(WaitGroupTest, WaitReturnsWhenAllAreDone) {
  size_t before = LiveTasks();
  WaitGroup wg;
  wg.Wait();  // nothing outstanding
  std::atomic<int> done{0};
  wg.Add(10);
  for (int i = 0; i < 10; ++i) {
    Go([&] {
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 10);
  // Wait can return while the last task is still inside Done, so wg must outlive the tasks
  // themselves.
  EXPECT_TRUE(WaitForLiveTasks(before, kLongWait));
}

TEST(WaitGroupDeathTest, NegativeCounterAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // idle task threads may exist
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Done();
      },
      "negative WaitGroup counter");
}

}  // namespace
}  // namespace korvel
