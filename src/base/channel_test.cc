/*
 * Exercises Event, BoundedQueue, Rendezvous and Select across real threads, checking results as
 * well as wake-ups. Blocking calls run in std::async tasks collected through getWithin, so a
 * missed wake-up ends the run instead of hanging it. Often nothing tells the test thread that a
 * task has begun to block, so the assertions hold whether it blocks first or arrives late. An
 * Error that converts to false means success, and a default Context never ends, so a call given
 * one can finish only through the operation itself.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "base/timer.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

constexpr auto kLongWait = 20s;

// Checks a task's outcome without blocking the test for ever on a lost wake-up.
template <class T>
T getWithin(std::future<T>& f) {
  // wait_for reports a deferred future as deferred, not ready, so tasks passed here must be
  // started with std::launch::async. Returning early would not get past a stuck task: the
  // destructor of a std::async future blocks until the task ends.
  if (f.wait_for(kLongWait) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();  // the stuck task still refers to this test's objects
  }
  return f.get();
}

// The waiter may reach Wait before or after the first Fire; both must succeed, because a fired
// event stays fired. The second Fire checks that firing again changes nothing.
TEST(EventTest, WaitReturnsOnFireOrContextEnd) {
  Event ev;
  EXPECT_FALSE(ev.Fired());
  std::future<Error> waited = std::async(std::launch::async, [&] { return ev.Wait(Context()); });
  ev.Fire();
  ev.Fire();
  EXPECT_FALSE(getWithin(waited));
  EXPECT_TRUE(ev.Fired());
  EXPECT_FALSE(ev.Wait(Context()));  // stays fired

  Event never;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_EQ(never.Wait(ctx), kDeadlineExceeded);
}

TEST(BoundedQueueTest, FifoWithinCapacity) {
  BoundedQueue<int> q(3);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_FALSE(q.Push(Context(), 2));
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_FALSE(q.TryPush(4));  // full
  EXPECT_EQ(q.Size(), 3u);
  for (int want : {1, 2, 3}) {
    // The result has two layers: the outer one holds the context's error, the inner optional is
    // empty once a closed queue has run dry. Here `*got` is that optional, compared with an int.
    auto got = q.Pop(Context());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want);
  }
}

TEST(BoundedQueueTest, PushBlocksWhileFullUntilRoomOrContextEnd) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));

  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  // The failed push must leave nothing behind: the size stays 1, and the later pops yield 1 and
  // then 3, never 2.
  EXPECT_EQ(q.Push(ctx, 2), kDeadlineExceeded);
  EXPECT_EQ(q.Size(), 1u);

  std::future<Error> pushed = std::async(std::launch::async, [&] { return q.Push(Context(), 3); });
  EXPECT_EQ(*q.Pop(Context()), 1);
  EXPECT_FALSE(getWithin(pushed));
  EXPECT_EQ(*q.Pop(Context()), 3);
}

TEST(BoundedQueueTest, PopWakesOnContextEnd) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A structured binding cannot be captured directly before C++20, so ctx is copied by an
  // init-capture; the copy refers to the same node, so cancel() still reaches it.
  std::future<Error> popped =
      std::async(std::launch::async, [&, ctx = ctx] { return q.Pop(ctx).error(); });
  cancel();
  EXPECT_EQ(getWithin(popped), kContextCanceled);
}

TEST(BoundedQueueTest, CloseDrainsThenReportsClosed) {
  BoundedQueue<std::string> q(4);
  ASSERT_TRUE(q.TryPush("a"));
  ASSERT_TRUE(q.TryPush("b"));
  q.Close();
  EXPECT_FALSE(q.TryPush("c"));
  EXPECT_EQ(q.Push(Context(), "d"), kQueueClosed);
  EXPECT_EQ(**q.Pop(Context()), "a");
  EXPECT_EQ(**q.Pop(Context()), "b");
  auto end = q.Pop(Context());
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  EXPECT_FALSE(q.Pop(Context())->has_value());  // and again
}

TEST(BoundedQueueTest, CloseWakesBlockedPushersAndPoppers) {
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.TryPush(0));
  BoundedQueue<int> empty(1);
  // Neither task can finish without Close: 1 finds no room and nobody pops, and nothing is pushed
  // to `empty`. If Close runs before a task gets to its call, the outcome must be the same.
  std::future<Error> pusher =
      std::async(std::launch::async, [&] { return full.Push(Context(), 1); });
  std::future<bool> popper =
      std::async(std::launch::async, [&] { return empty.Pop(Context())->has_value(); });
  full.Close();
  empty.Close();
  EXPECT_EQ(getWithin(pusher), kQueueClosed);
  EXPECT_FALSE(getWithin(popper));
}

TEST(BoundedQueueTest, ZeroCapacityClosedAtOnceYieldsEnd) {
  BoundedQueue<int> q(0);
  q.Close();
  EXPECT_FALSE(q.Pop(Context())->has_value());
}

// Four slots for six threads make pushers and poppers block and wake each other repeatedly. Three
// producers push 1 to 2000 each, so 6000 items with a sum of 3 * 2000 * 2001 / 2 = 6003000 must
// come out.
TEST(BoundedQueueTest, ManyProducersManyConsumersLoseNothing) {
  constexpr int kProducers = 3, kConsumers = 3, kEach = 2000;
  BoundedQueue<int> q(4);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        auto item = q.Pop(Context());
        if (!item->has_value()) return;
        sum += **item;
        ++count;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kEach; ++i) ASSERT_FALSE(q.Push(Context(), i));
    });
  }
  // Close must come after the producers are joined, or a push still in progress would fail with
  // kQueueClosed. It must come before the consumers are joined, since they leave their loop only
  // at the end of the queue.
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, kProducers * kEach);
  EXPECT_EQ(sum, static_cast<long>(kProducers) * kEach * (kEach + 1) / 2);
}

TEST(RendezvousTest, SendReturnsOnlyOnceTheValueIsTaken) {
  Rendezvous<std::string> r;
  std::atomic<bool> sent{false};
  std::future<Error> sender = std::async(std::launch::async, [&] {
    Error err = r.Send(Context(), "hello");
    sent = true;
    return err;
  });
  std::this_thread::sleep_for(20ms);  // a Send that does not wait would show here
  EXPECT_FALSE(sent);
  auto got = r.Receive(Context());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "hello");
  EXPECT_FALSE(getWithin(sender));
}

TEST(RendezvousTest, ReceiverFirstGetsLaterSend) {
  Rendezvous<int> r;
  std::future<Result<int>> receiver =
      std::async(std::launch::async, [&] { return r.Receive(Context()); });
  EXPECT_FALSE(r.Send(Context(), 42));
  EXPECT_EQ(*getWithin(receiver), 42);
}

TEST(RendezvousTest, SenderWithdrawsWhenItsContextEnds) {
  Rendezvous<int> r;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_EQ(r.Send(ctx, 1), kDeadlineExceeded);
  // The withdrawn value is gone: a receiver does not get it.
  auto [rctx, rcancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_EQ(r.Receive(rctx).error(), kDeadlineExceeded);
}

TEST(RendezvousTest, EveryValueIsEitherTakenOrReportedUnsent) {
  // Senders give up on a short deadline while a receiver keeps taking values: a
  // value must never be both delivered and reported as not sent, nor lost.
  constexpr int kSenders = 200;
  Rendezvous<int> r;
  std::atomic<int> reported_sent{0};
  std::atomic<long> sent_sum{0};
  auto [stop, stop_receiving] = WithCancel(Context::Background());
  std::future<std::pair<int, long>> receiver = std::async(std::launch::async, [&, stop = stop] {
    int n = 0;
    long sum = 0;
    for (;;) {
      auto v = r.Receive(stop);
      if (!v.ok()) return std::make_pair(n, sum);
      ++n;
      sum += *v;
    }
  });
  std::vector<std::thread> senders;
  for (int i = 1; i <= kSenders; ++i) {
    senders.emplace_back([&, i] {
      // Deadlines run from 7 to 1400 microseconds, so some are likely to expire just as the
      // receiver takes the value, which is the race under test.
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::microseconds(i * 7));
      if (!r.Send(ctx, i)) {
        ++reported_sent;
        sent_sum += i;
      }
    });
  }
  for (auto& t : senders) t.join();
  // Stopping after the joins means no handover is in progress, so both tallies are final. The sums
  // catch what counts can hide: if 5 were lost and 9 delivered twice, the counts would agree but
  // the sums would differ by 4.
  stop_receiving();
  auto [received, received_sum] = getWithin(receiver);
  EXPECT_EQ(received, reported_sent);
  EXPECT_EQ(received_sum, sent_sum);
}

TEST(SelectTest, TakesAReadyCaseWithoutWaiting) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.TryPush(5));
  Event never;
  int got = 0;
  Select sel;
  sel.OnEvent(never, [] { FAIL() << "not fired"; });
  sel.OnReceive<int>(q, [&](std::optional<int> v) { got = *v; });
  sel.Wait();
  EXPECT_EQ(got, 5);
  EXPECT_EQ(q.Size(), 0u);  // exactly one item taken
}

TEST(SelectTest, WakesForTheEventThatHappensLater) {
  BoundedQueue<int> q(1);
  Rendezvous<std::string> r;
  Event ev;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::string which;
  std::future<void> waiting = std::async(std::launch::async, [&, ctx = ctx] {
    Select sel;
    sel.OnDone(ctx, [&] { which = "ctx"; });
    sel.OnEvent(ev, [&] { which = "event"; });
    sel.OnReceive<int>(q, [&](std::optional<int>) { which = "queue"; });
    sel.OnReceive<std::string>(r, [&](std::string v) { which = "rendezvous " + v; });
    sel.Wait();
  });
  EXPECT_FALSE(r.Send(Context(), "x"));
  // Collecting the future also orders memory: `which` is a plain string written by the task, so it
  // may be read only after this.
  getWithin(waiting);
  EXPECT_EQ(which, "rendezvous x");
  EXPECT_FALSE(q.Size());
  EXPECT_FALSE(ev.Fired());
}

TEST(SelectTest, WakesOnContextEnd) {
  Event never;
  std::string which;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  Select sel;
  sel.OnEvent(never, [&] { which = "event"; });
  sel.OnDone(ctx, [&] { which = "ctx"; });
  sel.Wait();
  EXPECT_EQ(which, "ctx");
}

TEST(SelectTest, ClosedQueueCaseReceivesNullopt) {
  BoundedQueue<int> q(1);
  q.Close();
  bool closed = false;
  Select sel;
  sel.OnReceive<int>(q, [&](std::optional<int> v) { closed = !v.has_value(); });
  sel.Wait();
  EXPECT_TRUE(closed);
}

TEST(SelectTest, HandlerMayDestroyWhatItWaitedOn) {
  // A loop that replaces its delay signal inside the handler, as Happy Eyeballs
  // does with its attempt delay.
  auto delay = std::make_shared<Event>();
  auto results = std::make_unique<BoundedQueue<int>>(1);
  // A weak reference keeps the timer from owning the event. The callback holds a strong one while
  // Fire runs, so replacing `delay` in the handler cannot destroy the event in the middle of Fire.
  Timer t = AfterFunc(5ms, [weak = std::weak_ptr<Event>(delay)] {
    if (auto ev = weak.lock()) ev->Fire();
  });
  Select sel;
  sel.OnEvent(*delay, [&] {
    delay = std::make_shared<Event>();
    results.reset();
  });
  sel.OnReceive<int>(*results, [](std::optional<int>) {});
  sel.Wait();  // ASan reports a use after free if the handler ran while subscribed
  EXPECT_FALSE(results);
}

TEST(SelectTest, ManyWaitersOnOneEventAllWake) {
  Event ev;
  constexpr int kWaiters = 8;
  std::vector<std::future<Error>> waits;
  for (int i = 0; i < kWaiters; ++i) {
    waits.push_back(std::async(std::launch::async, [&] { return ev.Wait(Context()); }));
  }
  // Some of the eight tasks may not have reached Wait yet; they must return too, since the event
  // stays fired.
  ev.Fire();
  for (auto& w : waits) EXPECT_FALSE(getWithin(w));
}

}  // namespace
}  // namespace korvel
