/*
 * Builds cancellation trees from shared states: a child registers a callback with its parent, and
 * the parent's Cancel runs it to end the child with the same error. A deadline is a timer that
 * calls Cancel. The callback and the timer hold the state weakly, so neither keeps it alive. Each
 * state has one lock and one condition variable, which serve waiters as well as a Reset that waits
 * for a running callback.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/timer.h"

namespace korvel {
namespace detail {

// `done` turns true once, with `err` set under the same lock, and `callbacks` gains nothing
// afterwards. Ids start at 1, so 0 can mean no registration and no running callback.
struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<TimePoint> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback being run by Cancel, so that unregistering can wait for it.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  DoneRegistration parent_registration;
  Timer deadline_timer;

  // The first call decides the error and runs the callbacks in order of registration on its own
  // thread. A later or concurrent call returns at once, possibly before those callbacks have
  // finished.
  void Cancel(const Error& why) {
    std::unique_lock lock(mu);
    if (done) return;
    done = true;
    err = why;
    cv.notify_all();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      fn();
      // Destroy the callback's captures before relocking: they may unregister from
      // this context or cancel a child, both of which take this lock.
      fn = nullptr;
      lock.lock();
      running_id = 0;
      running_thread = std::thread::id();
      cv.notify_all();
    }
    // Both are taken under the lock but used after its release: Reset may wait for the parent's
    // callback, which calls Cancel on this state and needs this lock.
    Timer timer = deadline_timer;
    DoneRegistration parent = std::move(parent_registration);
    lock.unlock();
    timer.Stop();
    parent.Reset();
  }
};

}  // namespace detail

using detail::ContextState;

namespace {
Error parentErr(ContextState* p) {
  std::lock_guard lock(p->mu);
  return p->err;
}
}  // namespace

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void DoneRegistration::Reset() {
  std::shared_ptr<ContextState> s = state_.lock();
  state_.reset();
  uint64_t id = std::exchange(id_, 0);
  if (!s || id == 0) return;
  std::unique_lock lock(s->mu);
  if (s->callbacks.erase(id) > 0) return;
  // Already taken by Cancel: wait until it has run, unless this is that very call
  // unregistering itself (waiting would never end).
  if (s->running_id == id && s->running_thread == std::this_thread::get_id()) return;
  // Ids are not reused, so waking late does no harm: for id 3, a `running_id` of 0 or already 4
  // both mean that its callback is over.
  s->cv.wait(lock, [&] { return s->running_id != id; });
}

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  if (!state_) {
    // Background never ends: a wait on it is a wait forever.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Context::WaitUntil(TimePoint until) const {
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, until, [&] { return state_->done; });
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  DoneRegistration reg;
  if (!state_) return reg;  // Background never ends
  {
    // Testing `done` and inserting under one lock leaves no gap in which Cancel could miss the
    // callback. If the context has ended, fn runs below after the unlock, because it may lock this
    // context again, as parentErr does.
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

struct CancelFunc::Holder {
  std::shared_ptr<ContextState> state;
  ~Holder() { state->Cancel(kContextCanceled); }
};

void CancelFunc::operator()() const {
  if (holder_) holder_->state->Cancel(kContextCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<ContextState>();
  if (parent.state_) {
    std::lock_guard lock(parent.state_->mu);
    state->deadline = parent.state_->deadline;
  }
  std::weak_ptr<ContextState> weak = state;
  // The parent outlives its own callbacks, so a plain pointer avoids a cycle.
  ContextState* p = parent.state_.get();
  DoneRegistration reg = parent.OnDone([weak, p] {
    if (auto s = weak.lock()) s->Cancel(parentErr(p));
  });
  {
    std::lock_guard lock(state->mu);
    // If the parent has just ended, the child's Cancel may already be past the point where it
    // takes this registration. `reg` is then left to unregister on return, outside the child's
    // lock.
    if (!state->done) state->parent_registration = std::move(reg);
  }
  CancelFunc cancel;
  cancel.holder_ = std::make_shared<CancelFunc::Holder>();
  cancel.holder_->state = state;
  return {Context(state), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto parent_deadline = parent.Deadline();
  // The parent ends no later than asked, so no timer is needed: under a parent with 1 h left, a
  // request for 2 h keeps the parent's deadline.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  auto& state = ctx.state_;
  std::weak_ptr<ContextState> weak = state;
  Timer timer;
  {
    std::lock_guard lock(state->mu);
    state->deadline = deadline;
    if (state->done) return {ctx, cancel};
  }
  Duration left = deadline - Clock::now();
  if (left <= Duration::zero()) {
    state->Cancel(kDeadlineExceeded);
    return {ctx, cancel};
  }
  timer = AfterFunc(left, [weak] {
    if (auto s = weak.lock()) s->Cancel(kDeadlineExceeded);
  });
  {
    // A Cancel since the check above may have copied `deadline_timer` while it was still empty, so
    // if the state is done by now the timer is stopped here.
    std::lock_guard lock(state->mu);
    state->deadline_timer = timer;
    if (!state->done) return {ctx, cancel};
  }
  timer.Stop();
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace korvel
