#include "base/timer.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/task.h"

namespace korvel {
namespace detail {

struct TimerState {
  std::function<void()> fn;
  TimePoint when;
  size_t heap_index = kNotQueued;  // guarded by the service's mutex
  static constexpr size_t kNotQueued = static_cast<size_t>(-1);
};

}  // namespace detail

namespace {

using detail::TimerState;

// A min-heap of armed timers indexed by position, so that Reset and Stop move or
// remove an entry in place instead of leaving stale entries behind (a UDP idle
// timer is re-armed for every datagram).
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* service = new TimerService;  // its thread runs until exit
    return *service;
  }

  bool Arm(const std::shared_ptr<TimerState>& t, TimePoint when) {
    std::lock_guard lock(mu_);
    TimePoint earliest = heap_.empty() ? TimePoint::max() : heap_.front()->when;
    bool was_armed = t->heap_index != TimerState::kNotQueued;
    t->when = when;
    if (was_armed) {
      fix(t->heap_index);
    } else {
      t->heap_index = heap_.size();
      heap_.push_back(t);
      up(heap_.size() - 1);
    }
    // The service thread sleeps until the earliest deadline, so it needs waking
    // only when that moved earlier. Pushing a deadline back (a UDP session's
    // idle timer, on every datagram) must not cost a thread wake-up.
    if (heap_.front()->when < earliest) cv_.notify_one();
    return was_armed;
  }

  bool Disarm(const std::shared_ptr<TimerState>& t) {
    std::lock_guard lock(mu_);
    if (t->heap_index == TimerState::kNotQueued) return false;
    removeAt(t->heap_index);
    return true;
  }

 private:
  TimerService() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      TimePoint next = heap_.front()->when;
      if (Clock::now() < next) {
        cv_.wait_until(lock, next);
        continue;
      }
      std::shared_ptr<TimerState> t = heap_.front();
      removeAt(0);
      // Copy the callback: a Reset may re-arm the timer while this run is still going.
      std::function<void()> fn = t->fn;
      lock.unlock();
      Go(std::move(fn));
      lock.lock();
    }
  }

  bool less(size_t a, size_t b) const { return heap_[a]->when < heap_[b]->when; }
  void swapAt(size_t a, size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->heap_index = a;
    heap_[b]->heap_index = b;
  }
  void up(size_t i) {
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!less(i, parent)) break;
      swapAt(i, parent);
      i = parent;
    }
  }
  void down(size_t i) {
    for (;;) {
      size_t l = 2 * i + 1, r = l + 1, m = i;
      if (l < heap_.size() && less(l, m)) m = l;
      if (r < heap_.size() && less(r, m)) m = r;
      if (m == i) return;
      swapAt(i, m);
      i = m;
    }
  }
  void fix(size_t i) {
    up(i);
    down(i);
  }
  void removeAt(size_t i) {
    heap_[i]->heap_index = TimerState::kNotQueued;
    size_t last = heap_.size() - 1;
    if (i != last) {
      heap_[i] = std::move(heap_[last]);
      heap_[i]->heap_index = i;
      heap_.pop_back();
      fix(i);
    } else {
      heap_.pop_back();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<TimerState>> heap_;
};

}  // namespace

Timer AfterFunc(Duration d, std::function<void()> fn) {
  Timer t;
  t.state_ = std::make_shared<TimerState>();
  t.state_->fn = std::move(fn);
  TimerService::Get().Arm(t.state_, Clock::now() + d);
  return t;
}

bool Timer::Stop() const { return state_ && TimerService::Get().Disarm(state_); }

bool Timer::Reset(Duration d) const {
  return state_ && TimerService::Get().Arm(state_, Clock::now() + d);
}

}  // namespace korvel
