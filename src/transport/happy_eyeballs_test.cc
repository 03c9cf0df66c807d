/*
 * Drives the address-racing dialer through scripted parts, so the order of events in a race is
 * chosen by the test and not by the clock. A test feeds in resolutions, fires the delays and
 * decides how each attempt ends, then checks which address came next and what DialStream returned.
 * Where the test must act during a dial, DialStream runs on a background task, and its result may
 * be read only after the done event. The parameterised cases use the parallel resolve function
 * with fixed answers, and the last test uses real timers and a loopback listener.
 */
#include "transport/happy_eyeballs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/task.h"
#include "platform/resolver.h"
#include "platform/tcp_listener.h"

namespace korvel::transport {
namespace {

using namespace std::chrono_literals;
constexpr Duration kPatience = 10s;  // how long a test waits for something that must happen

class FakeConn final : public StreamConn {
 public:
  explicit FakeConn(std::string address) : address_(std::move(address)) {}
  IoResult Read(Bytes) override { return {0, kEndOfStream}; }
  IoResult Write(ConstBytes buf) override { return {buf.size(), Error()}; }
  Error Close() override {
    closed.Fire();
    return Error();
  }
  Error CloseRead() override { return Error(); }
  Error CloseWrite() override { return Error(); }
  NetAddress LocalAddr() const override { return NetAddress(); }
  // Gives back the dialed text as it was, even for an IP, so a test can tell from the winning
  // connection which attempt it came from.
  NetAddress RemoteAddr() const override { return NetAddress::Domain("tcp", address_); }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

  // Fired by Close, which lets a test wait for a losing connection to be closed and check that the
  // winner was left open.
  Event closed;

 private:
  std::string address_;
};

// A dialer whose attempts wait until the test decides them (or their context
// ends). Attempts to addresses listed in `fail_at_once` fail immediately.
class ScriptedDialer final : public StreamDialer {
 public:
  Result<StreamConnPtr> DialStream(const Context& ctx, std::string_view address) override {
    auto attempt = std::make_shared<Attempt>();
    attempt->address = address;
    {
      // The attempt is recorded before the fail_at_once check, so attempts that fail immediately
      // are counted and can be waited for too.
      std::lock_guard lock(mu_);
      attempts_.push_back(attempt);
      cv_.notify_all();
      for (const std::string& a : fail_at_once) {
        if (a == address) return Error::New("dial " + a + " failed");
      }
    }
    // The wait runs without mu_, because Succeed and Fail need that lock to find the attempt they
    // decide.
    Error ctx_err;
    Select sel;
    sel.OnEvent(attempt->decided, [] {});
    // With ignore_cancel set, nothing but the test's decision ends the wait, so such a test has to
    // decide every attempt it lets start.
    if (!ignore_cancel) sel.OnDone(ctx, [&] { ctx_err = ctx.Err(); });
    sel.Wait();
    if (ctx_err) return ctx_err;
    if (attempt->conn) return StreamConnPtr(attempt->conn);
    return attempt->err;
  }

  // The address of the n-th attempt (from 0), once it has started.
  std::string WaitAttempt(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate also covers attempts made before this call: for n = 1 it holds as soon as two
    // are recorded. On a timeout the failure is recorded and the test carries on with an empty
    // address.
    if (!cv_.wait_for(lock, kPatience, [&] { return attempts_.size() > n; })) {
      ADD_FAILURE() << "attempt " << n << " never started";
      return "";
    }
    return attempts_[n]->address;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return attempts_.size();
  }
  std::shared_ptr<FakeConn> Succeed(size_t n) {
    auto a = get(n);
    a->conn = std::make_shared<FakeConn>(a->address);
    // Fired only after conn is stored, since the waiting task reads the result as soon as it
    // wakes. The other way round it could find neither a connection nor an error.
    a->decided.Fire();
    return a->conn;
  }
  void Fail(size_t n) {
    auto a = get(n);
    a->err = Error::New("dial " + a->address + " failed");
    a->decided.Fire();
  }

  std::vector<std::string> fail_at_once;  // set before dialing
  // Attempts wait for the test's decision even after their context has ended,
  // like a connect that completes just as it is cancelled.
  bool ignore_cancel = false;

 private:
  // Held by shared_ptr so that its event stays in place while a task waits on it, even when
  // attempts_ grows and moves its elements.
  struct Attempt {
    std::string address;
    std::shared_ptr<FakeConn> conn;
    Error err;
    Event decided;
  };
  // Throws std::out_of_range when attempt n has not started, so tests call WaitAttempt(n) before
  // deciding it.
  std::shared_ptr<Attempt> get(size_t n) {
    std::lock_guard lock(mu_);
    return attempts_.at(n);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Attempt>> attempts_;
};

// Delays that fire only when the test says so.
class FakeDelays : public std::enable_shared_from_this<FakeDelays> {
 public:
  // The object must already be owned by a shared_ptr. The returned function holds a reference, as
  // does each stop function, so late stops still find the delays.
  StartDelayFunc Func() {
    return [self = shared_from_this()](Duration d, std::function<void()> fire) {
      std::lock_guard lock(self->mu_);
      size_t i = self->delays_.size();
      self->delays_.push_back({d, std::move(fire), false});
      self->cv_.notify_all();
      // Keeps the index and not a pointer, because delays_ may move its elements when a later
      // delay is added.
      return std::function<void()>([self, i] {
        std::lock_guard lock(self->mu_);
        self->delays_[i].stopped = true;
      });
    };
  }
  // The length of the n-th delay (from 0), once it has been started.
  Duration WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kPatience, [&] { return delays_.size() > n; })) {
      ADD_FAILURE() << "delay " << n << " never started";
      return Duration::zero();
    }
    return delays_[n].length;
  }
  // Runs the callback after releasing mu_: a callback that starts or stops a delay locks mu_
  // again, which would deadlock. A stopped delay is skipped, as a cancelled timer would be.
  void Fire(size_t n) {
    std::function<void()> fire;
    {
      std::lock_guard lock(mu_);
      if (delays_.at(n).stopped) return;
      fire = delays_[n].fire;
    }
    fire();
  }
  bool Stopped(size_t n) {
    std::lock_guard lock(mu_);
    return delays_.at(n).stopped;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return delays_.size();
  }

 private:
  struct Delay {
    Duration length;
    std::function<void()> fire;
    bool stopped;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delay> delays_;
};

// A resolution the test feeds by hand. Its queue holds one item, so Deliver can
// wait until the dialer has taken an answer in and acted on it.
class ManualResolution {
 public:
  HappyEyeballsResolveFunc Func() {
    return [this](const Context&, std::string_view host) {
      ++calls;
      this->host = host;
      return queue_;
    };
  }
  // Each text must be a valid IP literal, as the parse result is dereferenced unchecked.
  void Deliver(std::vector<const char*> ips) {
    HappyEyeballsResolution item;
    for (const char* ip : ips) item.IPs.push_back(*IpAddress::Parse(ip));
    push(std::move(item));
    // Two empty answers behind it: once the second is in, the dialer has
    // finished handling the real one.
    push({});
    push({});
  }
  void DeliverError(const char* text) { push({{}, Error::New(text)}); }
  void Close() { queue_->Close(); }

  int calls = 0;
  std::string host;

 private:
  // The time limit turns a dialer that no longer reads the queue into a test failure instead of a
  // hang.
  void push(HappyEyeballsResolution item) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kPatience);
    EXPECT_FALSE(queue_->Push(ctx, std::move(item))) << "the dialer stopped taking answers";
  }
  // The capacity of one is what Deliver relies on. With room for more, both empty answers could go
  // in before the dialer had read the real one, and checking the attempt count right after Deliver
  // would prove nothing.
  std::shared_ptr<HappyEyeballsResolutionQueue> queue_ =
      std::make_shared<HappyEyeballsResolutionQueue>(1);
};

class HappyEyeballsTest : public testing::Test {
 protected:
  void SetUp() override {
    tasks_before_ = LiveTasks();
    he_.Dialer = dialer_;
    he_.Resolve = resolution_.Func();
    he_.StartDelay = delays_->Func();
  }
  void TearDown() override {
    // Waits for the count to come down, because cancelled attempts may still be ending when
    // DialStream returns. Background tasks also use the fixture's members, so they must be gone
    // before it is destroyed.
    EXPECT_TRUE(WaitForLiveTasks(tasks_before_, kPatience)) << "tasks left running";
  }

  // Runs DialStream on a task of its own; `done` fires when it returns.
  void dialInBackground(std::string address, Context ctx = Context::Background()) {
    Go([this, address, ctx] {
      auto r = he_.DialStream(ctx, address);
      if (r) {
        conn_ = *r;
      } else {
        err_ = r.error();
      }
      // Comes after conn_ or err_ is written, so a test that has seen done_ can read them without
      // a lock.
      done_.Fire();
    });
  }
  void waitDone() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kPatience);
    // A failed ASSERT leaves only this helper, not the test that called it, so callers still check
    // conn_ before using it.
    ASSERT_FALSE(done_.Wait(ctx)) << "DialStream did not return";
  }

  size_t tasks_before_ = 0;
  std::shared_ptr<ScriptedDialer> dialer_ = std::make_shared<ScriptedDialer>();
  std::shared_ptr<FakeDelays> delays_ = std::make_shared<FakeDelays>();
  ManualResolution resolution_;
  HappyEyeballsStreamDialer he_;
  StreamConnPtr conn_;
  Error err_;
  Event done_;
};

TEST_F(HappyEyeballsTest, IpLiteralsAreDialedOnceWithoutResolving) {
  // Failing at once lets DialStream be called directly, with no second task to decide the attempt.
  dialer_->fail_at_once = {"198.18.0.1:443", "[2001:db8::1]:443"};
  for (const char* address : {"198.18.0.1:443", "[2001:db8::1]:443"}) {
    auto r = he_.DialStream(Context::Background(), address);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), std::string("dial ") + address + " failed");
  }
  EXPECT_EQ(dialer_->Count(), 2u);
  EXPECT_EQ(resolution_.calls, 0);
  EXPECT_EQ(delays_->Count(), 0u);
}

TEST_F(HappyEyeballsTest, AddressThatIsNotHostAndPortFailsToParse) {
  auto r = he_.DialStream(Context::Background(), "example.com");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "failed to parse address: address example.com: missing port in address");
  EXPECT_EQ(resolution_.calls, 0);
}

TEST_F(HappyEyeballsTest, Ipv6ArrivingWithinTheResolutionDelayIsTriedFirst) {
  dialInBackground("host.example:443");
  resolution_.Deliver({"198.18.0.1"});
  EXPECT_EQ(delays_->WaitStarted(0), 50ms);  // waiting for an IPv6 answer
  // Deliver has returned, so the IPv4 answer has been handled, and the 50 ms delay has not been
  // fired. An attempt by now would have ignored the grace period.
  EXPECT_EQ(dialer_->Count(), 0u);
  resolution_.Deliver({"2001:db8::1"});
  EXPECT_EQ(dialer_->WaitAttempt(0), "[2001:db8::1]:443");
  EXPECT_EQ(resolution_.host, "host.example");
  dialer_->Succeed(0);
  waitDone();
  EXPECT_TRUE(conn_);
}

TEST_F(HappyEyeballsTest, Ipv4GoesFirstAfterTheResolutionDelayAndIpv6WaitsForTheAttemptDelay) {
  dialInBackground("host.example:443");
  resolution_.Deliver({"198.18.0.1"});
  ASSERT_EQ(delays_->WaitStarted(0), 50ms);
  delays_->Fire(0);
  EXPECT_EQ(dialer_->WaitAttempt(0), "198.18.0.1:443");
  ASSERT_EQ(delays_->WaitStarted(1), 250ms);
  resolution_.Deliver({"2001:db8::1"});
  EXPECT_EQ(dialer_->Count(), 1u) << "IPv6 must wait for the attempt delay";
  delays_->Fire(1);
  EXPECT_EQ(dialer_->WaitAttempt(1), "[2001:db8::1]:443");
  // The older attempt is still in the race after the second one starts, and here it wins.
  dialer_->Succeed(0);
  waitDone();
  ASSERT_TRUE(conn_);
  EXPECT_EQ(conn_->RemoteAddr().String(), "198.18.0.1:443");
}

TEST_F(HappyEyeballsTest, FamiliesAlternateOneAttemptDelayApart) {
  dialInBackground("host.example:80");
  resolution_.Deliver({"198.18.0.1", "198.18.0.2", "2001:db8::1", "2001:db8::2"});
  const char* want[] = {"[2001:db8::1]:80", "198.18.0.1:80", "[2001:db8::2]:80", "198.18.0.2:80"};
  // IPv6 is in the first answer, so no 50 ms delay is started and delay i belongs to attempt i.
  // The count of i + 1 shows that the next attempt waits for its delay to fire.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(dialer_->WaitAttempt(i), want[i]);
    EXPECT_EQ(dialer_->Count(), i + 1);
    EXPECT_EQ(delays_->WaitStarted(i), 250ms);
    delays_->Fire(i);
  }
  dialer_->Succeed(2);
  waitDone();
  ASSERT_TRUE(conn_);
  EXPECT_EQ(conn_->RemoteAddr().String(), "[2001:db8::2]:80");
}

TEST_F(HappyEyeballsTest, FailedAttemptStartsTheNextAtOnce) {
  dialInBackground("host.example:80");
  resolution_.Deliver({"2001:db8::1", "198.18.0.1"});
  EXPECT_EQ(dialer_->WaitAttempt(0), "[2001:db8::1]:80");
  dialer_->Fail(0);
  // Delay 0 is never fired, so only the failure can have started this attempt.
  EXPECT_EQ(dialer_->WaitAttempt(1), "198.18.0.1:80");
  EXPECT_TRUE(delays_->Stopped(0)) << "the attempt's delay ends with the attempt";
  dialer_->Succeed(1);
  waitDone();
  EXPECT_TRUE(conn_);
}

TEST_F(HappyEyeballsTest, AllAttemptsFailedGivesTheirErrorsButNotTheLookupErrors) {
  dialer_->fail_at_once = {"[2001:db8::1]:80", "198.18.0.1:80"};
  dialInBackground("host.example:80");
  resolution_.DeliverError("lookup host.example: AAAA failed");
  resolution_.Deliver({"198.18.0.1", "2001:db8::1"});
  // Tells the dialer that no more addresses will come, so it can report the failures.
  resolution_.Close();
  waitDone();
  EXPECT_EQ(err_.Message(), "dial [2001:db8::1]:80 failed\ndial 198.18.0.1:80 failed");
}

TEST_F(HappyEyeballsTest, TwoWinnersAtOnceReturnOneAndCloseTheOther) {
  // Lets the losing attempt still return a connection after the race is over, which is the case
  // that needs closing.
  dialer_->ignore_cancel = true;
  dialInBackground("host.example:80");
  resolution_.Deliver({"2001:db8::1", "198.18.0.1"});
  dialer_->WaitAttempt(0);
  delays_->WaitStarted(0);
  delays_->Fire(0);
  dialer_->WaitAttempt(1);
  auto second = dialer_->Succeed(1);
  auto first = dialer_->Succeed(0);
  waitDone();
  ASSERT_TRUE(conn_);
  // Either connection may be taken first, so the roles are worked out from the one returned.
  auto loser = conn_ == StreamConnPtr(first) ? second : first;
  auto winner = conn_ == StreamConnPtr(first) ? first : second;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPatience);
  EXPECT_FALSE(loser->closed.Wait(ctx)) << "the late connection was not closed";
  EXPECT_FALSE(winner->closed.Fired());
}

TEST_F(HappyEyeballsTest, CallerCancelEndsTheDialAndEveryAttempt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  dialInBackground("host.example:80", ctx);
  resolution_.Deliver({"2001:db8::1", "198.18.0.1"});
  dialer_->WaitAttempt(0);
  delays_->WaitStarted(0);
  delays_->Fire(0);
  dialer_->WaitAttempt(1);
  cancel();
  waitDone();
  EXPECT_TRUE(err_.Is(kContextCanceled)) << err_.Message();
  // TearDown checks that both attempts have ended.
}

// With the parallel resolve function: answers arrive in any order.
struct LookupCase {
  const char* name;
  std::vector<Result<std::vector<IpAddress>>> answers;
  std::vector<std::string> want_lines;  // in any order
};

class ParallelResolveTest : public testing::TestWithParam<LookupCase> {};

TEST_P(ParallelResolveTest, ReportsWhatTheLookupsGave) {
  size_t tasks_before = LiveTasks();
  std::vector<LookupIPFunc> lookups;
  for (const auto& answer : GetParam().answers) {
    lookups.push_back([answer](const Context&, std::string_view) { return answer; });
  }
  HappyEyeballsStreamDialer he;
  // No case yields an address, so this dialer is never asked for an attempt, which nobody would
  // decide.
  he.Dialer = std::make_shared<ScriptedDialer>();
  he.Resolve = NewParallelHappyEyeballsResolveFunc(std::move(lookups));
  auto r = he.DialStream(Context::Background(), "host.example:80");
  ASSERT_FALSE(r.ok());
  std::vector<std::string> lines;
  std::string text = r.error().Message();
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    // On the last line end is npos, and substr cuts the oversized length at the end of the text.
    // For "lookup A failed\nlookup AAAA failed" the first pass has end = 15 and the second starts
    // at 16.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The lookups run as separate tasks, so their errors come in no fixed order. Just the actual
  // lines are sorted, so want_lines must be written in sorted order.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, GetParam().want_lines);
  EXPECT_TRUE(WaitForLiveTasks(tasks_before, kPatience));
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, ParallelResolveTest,
    testing::Values(LookupCase{"both_fail",
                               {Error::New("lookup A failed"), Error::New("lookup AAAA failed")},
                               {"lookup A failed", "lookup AAAA failed"}},
                    LookupCase{"both_empty",
                               {std::vector<IpAddress>{}, std::vector<IpAddress>{}},
                               {"address lookup returned no IPs"}},
                    LookupCase{"no_lookups", {}, {"address lookup returned no IPs"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParallelResolveFuncTest, NoLookupsGiveAClosedQueue) {
  auto resolve = NewParallelHappyEyeballsResolveFunc({});
  auto queue = resolve(Context::Background(), "host.example");
  std::optional<HappyEyeballsResolution> item;
  // Polled as soon as resolve returns, so the queue has to be closed by then.
  EXPECT_EQ(queue->TryPop(item), HappyEyeballsResolutionQueue::Poll::kClosed);
}

TEST(HappyEyeballsRealTest, DialsLocalhostWithTheDefaultDialerAndRealTimers) {
  // Port 0 lets the system pick a free port. Nothing accepts the connections: the kernel completes
  // the handshake from the listen backlog.
  auto listener = platform::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  const std::string port = std::to_string((*listener)->LocalEndpoint().port);
  HappyEyeballsStreamDialer he;
  he.Resolve = NewParallelHappyEyeballsResolveFunc({platform::LookupIP});
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto conn = he.DialStream(Context::Background(), host + ":" + port);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    EXPECT_EQ((*conn)->RemoteAddr().String(), "127.0.0.1:" + port);
    EXPECT_FALSE((*conn)->Close());
  }
}

}  // namespace
}  // namespace korvel::transport
