/*
 * Checks how contexts end, how the end and its error spread to children, and what DoneRegistration
 * promises about callbacks. Cancel runs callbacks on the calling thread, so single-threaded tests
 * can read the results right after cancel(). Short sleeps give wrong behaviour time to appear,
 * while kLongWait only bounds a hang. The cancel functions stay in named variables because
 * destroying the last copy cancels the context.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/task.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

// Generous: the machine may be loaded and sanitized. Never an upper bound on speed.
constexpr auto kLongWait = 20s;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  bool ran = false;
  {
    // OnDone on the background returns an empty registration and drops the callback, so leaving
    // this scope has nothing to unregister.
    DoneRegistration reg = bg.OnDone([&] { ran = true; });
  }
  EXPECT_FALSE(ran);
  EXPECT_FALSE(bg.WaitUntil(Clock::now() + 1ms));
  EXPECT_FALSE(Context().Done());  // a default Context is the background
}

TEST(ContextTest, CancelEndsContextOnceAndRunsCallbacksOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  DoneRegistration reg = ctx.OnDone([&] { ++runs; });
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err());
  cancel();
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), kContextCanceled);
  EXPECT_EQ(runs, 1);
  ctx.Wait();  // returns at once
  // The time given has already passed, yet the answer is true: the state of the context decides,
  // not the clock.
  EXPECT_TRUE(ctx.WaitUntil(Clock::now()));
}

TEST(ContextTest, OnDoneOfEndedContextRunsAtOnceOnCallingThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::thread::id ran_on;
  DoneRegistration reg = ctx.OnDone([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(ContextTest, CancelReachesEveryDescendantButNotTheParent) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [mid, cancel_mid] = WithCancel(root);
  // The leaf's own deadline is an hour away, so it ends through `mid` and takes over that error,
  // not kDeadlineExceeded.
  auto [leaf, cancel_leaf] = WithTimeout(mid, 1h);
  auto [sibling, cancel_sibling] = WithCancel(root);

  cancel_mid();
  EXPECT_TRUE(mid.Done());
  EXPECT_TRUE(leaf.Done());
  EXPECT_EQ(leaf.Err(), kContextCanceled);
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_root();
  EXPECT_EQ(sibling.Err(), kContextCanceled);
}

TEST(ContextTest, ChildOfEndedParentIsBornEndedWithParentsError) {
  auto [parent, cancel] = WithTimeout(Context::Background(), -1s);
  EXPECT_EQ(parent.Err(), kDeadlineExceeded);
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), kDeadlineExceeded);
  // The child's inherited deadline is already past, so it is earlier than one hour from now.
  // WithDeadline therefore makes a plain child, which takes the parent's error at creation.
  auto [grandchild, cancel_gc] = WithTimeout(child, 1h);
  EXPECT_EQ(grandchild.Err(), kDeadlineExceeded);
}

TEST(ContextTest, TimeoutEndsWithDeadlineExceededAndPropagates) {
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline());
  // `start` is read before WithTimeout reads the clock, so the deadline cannot lie before start +
  // 50 ms.
  EXPECT_GE(*ctx.Deadline(), start + 50ms);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());  // inherited

  // The child has no timer of its own; it ends when the timer cancels ctx, which sets its own
  // error before running the child's callback. Both errors are therefore settled once this
  // returns.
  EXPECT_TRUE(child.WaitUntil(Clock::now() + kLongWait));
  EXPECT_GE(Clock::now(), start + 50ms);
  EXPECT_EQ(ctx.Err(), kDeadlineExceeded);
  EXPECT_EQ(child.Err(), kDeadlineExceeded);
}

TEST(ContextTest, CancelBeforeDeadlineWins) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  cancel();
  EXPECT_EQ(ctx.Err(), kContextCanceled);
  std::this_thread::sleep_for(60ms);  // the stopped deadline must not change the error
  EXPECT_EQ(ctx.Err(), kContextCanceled);
}

TEST(ContextTest, DeadlineLaterThanParentsKeepsParents) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 1h);
  auto [child, cancel_child] = WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [sooner, cancel_sooner] = WithTimeout(parent, 1min);
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());
}

TEST(ContextTest, DeadlineInThePastEndsAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1ms);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), kDeadlineExceeded);
}

TEST(ContextTest, LastCancelFuncCopyCancelsOnDestruction) {
  Context ctx;
  {
    CancelFunc keep;
    {
      auto [c, cancel] = WithCancel(Context::Background());
      // A Context does not share ownership of the cancel function, so this copy would not keep the
      // context from being cancelled at the inner brace; `keep` does.
      ctx = c;
      keep = cancel;
    }
    EXPECT_FALSE(ctx.Done());  // one copy still lives
  }
  EXPECT_EQ(ctx.Err(), kContextCanceled);
}

TEST(ContextTest, WaitWakesWhenAnotherTaskCancels) {
  size_t tasks_before = LiveTasks();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Go([cancel = cancel] { cancel(); });
  ctx.Wait();
  EXPECT_EQ(ctx.Err(), kContextCanceled);
  EXPECT_TRUE(WaitForLiveTasks(tasks_before, kLongWait));
}

TEST(DoneRegistrationTest, ResetBeforeCancelMeansNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  DoneRegistration reg = ctx.OnDone([&] { ran = true; });
  reg.Reset();
  reg.Reset();  // twice is harmless
  cancel();
  EXPECT_FALSE(ran);
}

TEST(DoneRegistrationTest, MoveTransfersTheRegistration) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  DoneRegistration a = ctx.OnDone([&] { ++runs; });
  DoneRegistration b = std::move(a);
  a.Reset();  // moved-from: unregisters nothing
  cancel();
  EXPECT_EQ(runs, 1);

  auto [ctx2, cancel2] = WithCancel(Context::Background());
  DoneRegistration c = ctx2.OnDone([&] { ++runs; });
  c = DoneRegistration();  // assignment drops the old registration
  cancel2();
  EXPECT_EQ(runs, 1);
}

TEST(DoneRegistrationTest, ResetWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> started, release;
  std::shared_future<void> release_f = release.get_future().share();
  std::atomic<bool> finished{false};
  // Blocking on `release_f` holds cancel() inside this callback while another thread tries to
  // unregister it.
  DoneRegistration reg = ctx.OnDone([&, release_f] {
    started.set_value();
    release_f.wait();
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  ASSERT_EQ(started.get_future().wait_for(kLongWait), std::future_status::ready);

  std::atomic<bool> reset_returned{false};
  bool finished_when_reset_returned = false;
  std::thread resetter([&] {
    reg.Reset();
    // Read right after Reset returns, this records whether the callback had finished by then. It
    // needs no atomic, because the test thread reads it after the join.
    finished_when_reset_returned = finished;
    reset_returned = true;
  });
  // Gives a Reset that does not wait the chance to return early.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(reset_returned);
  release.set_value();
  resetter.join();
  canceller.join();
  EXPECT_TRUE(finished_when_reset_returned);
}

TEST(DoneRegistrationTest, CallbackMayUnregisterItself) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  DoneRegistration reg;
  bool ran = false;
  reg = ctx.OnDone([&] {
    ran = true;
    // Cancel has recorded this id and thread as running, so Reset sees that it is called from
    // inside its own callback and returns instead of waiting for itself. `reg` is captured by
    // reference and must be assigned before cancel().
    reg.Reset();
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(DoneRegistrationTest, CapturesMayTouchTheContextWhenDestroyed) {
  // A callback's captures die after it ran; their destructors may unregister from
  // the same context or cancel one of its children.
  auto [ctx, cancel] = WithCancel(Context::Background());
  struct Unregisters {
    DoneRegistration reg;
  };
  auto holder = std::make_shared<Unregisters>();
  holder->reg = ctx.OnDone([] {});
  auto child_cancel = std::make_shared<CancelFunc>();
  DoneRegistration outer = ctx.OnDone([holder, child_cancel] {});
  // This and the later child_cancel.reset() leave the second callback as sole owner of both
  // objects, so they die when Cancel destroys it. The child registered third: its CancelFunc ends
  // it at that point and removes the third callback before Cancel gets to it.
  holder.reset();
  Context child;
  std::tie(child, *child_cancel) = WithCancel(ctx);
  child_cancel.reset();
  EXPECT_FALSE(child.Done());

  cancel();  // would deadlock if the captures died under the context's lock
  EXPECT_TRUE(child.Done());
}

TEST(DoneRegistrationTest, RacingRegistrationsRunAtMostOnceAndNeverAfterReset) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  for (int round = 0; round < 5; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> late_runs{0};
    std::atomic<int> double_runs{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, ctx = ctx, t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto state = std::make_shared<std::atomic<int>>(0);  // 0 live, 1 ran, 2 reset
          DoneRegistration reg = ctx.OnDone([state, &late_runs, &double_runs] {
            int prev = state->exchange(1);
            // 2 is stored only after Reset has returned without the callback having run, so
            // finding it here means the callback ran too late.
            if (prev == 2) ++late_runs;
            if (prev == 1) ++double_runs;
          });
          // Thread 0 resets its even registrations and thread 1 its odd ones; the rest unregister
          // through the destructor.
          if ((i + t) % 2 == 0) {
            reg.Reset();
            if (state->load() != 1) state->store(2);
          }
        }
      });
    }
    // The threads are not awaited first, so registrations can fall before, during or after the
    // cancellation; after it, OnDone runs the callback inline.
    cancel();
    for (auto& th : threads) th.join();
    EXPECT_EQ(late_runs, 0);
    EXPECT_EQ(double_runs, 0);
  }
}

TEST(ContextTest, ManyTimeoutsLeaveNoTasksBehind) {
  // Counted before the contexts exist, so the final check can tell whether their timers left tasks
  // running.
  size_t tasks_before = LiveTasks();
  std::vector<Context> contexts;
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < 50; ++i) {
    // Timeouts run from 0 to 4 ms; the ten zeros end inside WithTimeout without starting a timer.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(i % 5));
    contexts.push_back(ctx);
    cancels.push_back(cancel);
  }
  for (Context& ctx : contexts) {
    ASSERT_TRUE(ctx.WaitUntil(Clock::now() + kLongWait));
    EXPECT_EQ(ctx.Err(), kDeadlineExceeded);
  }
  cancels.clear();
  EXPECT_TRUE(WaitForLiveTasks(tasks_before, kLongWait));
}

}  // namespace
}  // namespace korvel
