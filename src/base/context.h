#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace korvel {

namespace detail {
struct ContextState;
}

// Unregisters a wake-up callback when destroyed. Once the destructor (or Reset)
// returns, the callback is not running and will never start.
class [[nodiscard]] DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& other) noexcept { *this = std::move(other); }
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  ~DoneRegistration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

// A node in a tree of cancellation with deadlines. Cancelling a context cancels
// all its descendants. Copies refer to the same node.
class Context {
 public:
  // The same as Background(), so that a Context can be a plain member.
  Context() = default;
  // The root: never done, no deadline.
  static Context Background();

  bool Done() const;
  // Empty while not done; then kContextCanceled or kDeadlineExceeded.
  Error Err() const;
  std::optional<TimePoint> Deadline() const;

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or `until` passes; true when done.
  bool WaitUntil(TimePoint until) const;

  // Registers `fn` to run once when the context ends; runs it at once on this
  // thread if it already has. A blocked operation uses this to wake itself. The
  // callback runs on the thread that cancels, so it must be short. Destroying the
  // registration waits for a running callback, so never destroy it while holding
  // a lock that the callback takes.
  DoneRegistration OnDone(std::function<void()> fn) const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, TimePoint);
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;  // null for Background
};

// Cancels its context when called, and when the last copy is destroyed, so a
// derived context never outlives the scope that made it by accident.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, TimePoint);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  struct Holder;
  std::shared_ptr<Holder> holder_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

}  // namespace korvel
