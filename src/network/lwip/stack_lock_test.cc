// Work that a thread leaves for the holder of the stack lock runs exactly
// once, on a thread that holds the lock, and never waits for an unrelated
// wake-up.
#include "network/lwip/stack_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace korvel::network::lwip {
namespace {

std::atomic<int> runs{0};
std::atomic<std::thread::id> ranOn;

void countRun() {
  EXPECT_EQ(korvel_lwip_stack_lock_held, 1);
  runs.fetch_add(1);
  ranOn = std::this_thread::get_id();
}

class PostedWork : public ::testing::Test {
 protected:
  void SetUp() override {
    StackGuard guard;
    StackGuard::SetPostedWork(countRun);
    runs = 0;
  }
};

TEST_F(PostedWork, RunsAtOnceWhenTheLockIsFree) {
  StackGuard::Posted();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ranOn.load(), std::this_thread::get_id());
}

TEST_F(PostedWork, RunsOnTheHolderWhenItLetsGo) {
  std::thread holder;
  std::thread::id holderId;
  {
    std::promise<void> holding;
    std::promise<void> letGo;
    holder = std::thread([&] {
      StackGuard guard;
      holding.set_value();
      letGo.get_future().wait();
    });
    holderId = holder.get_id();
    holding.get_future().wait();
    StackGuard::Posted();  // returns at once: the holder is left with it
    EXPECT_EQ(runs.load(), 0);
    StackGuard busy(std::try_to_lock);
    EXPECT_FALSE(busy.owns());
    letGo.set_value();
    holder.join();
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ranOn.load(), holderId);
}

// The posted work may be what the holder waits for (a packet that ends the
// stream): it must not sleep on it.
TEST_F(PostedWork, AHolderAboutToWaitRunsItFirstAndLooksAgain) {
  StackCondition cv;
  std::promise<void> holding;
  std::promise<void> posted;
  auto waiter = std::async(std::launch::async, [&] {
    StackGuard guard;
    holding.set_value();
    posted.get_future().wait();
    while (runs.load() == 0) guard.Wait(cv);
    return std::this_thread::get_id();
  });
  holding.get_future().wait();
  StackGuard::Posted();
  posted.set_value();
  const bool done = waiter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!done) cv.notify_all();  // only to end the test
  ASSERT_TRUE(done) << "the holder slept on work that was posted to it";
  EXPECT_EQ(ranOn.load(), waiter.get());
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace korvel::network::lwip
