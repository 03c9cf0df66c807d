#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/waiter.h"

namespace korvel {

// "queue closed": a push onto a closed BoundedQueue.
extern const Error kQueueClosed;

// A one-shot signal, like a closed channel: once fired it stays fired.
class Event {
 public:
  void Fire() {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    waiters_.NotifyAll();
  }
  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  // Blocks until fired or `ctx` ends; the context's error in the latter case.
  Error Wait(const Context& ctx);

  // Select support.
  void Subscribe(Waiter* w) {
    std::lock_guard lock(mu_);
    waiters_.Add(w);
  }
  void Unsubscribe(Waiter* w) {
    std::lock_guard lock(mu_);
    waiters_.Remove(w);
  }

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  WaiterList waiters_;
};

// A bounded FIFO queue that can be closed. Push blocks while it is full; a
// closed queue still yields what it holds, then reports the close.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Blocks while full. Fails with the context's error, or with kQueueClosed when
  // the queue is closed (the item is then dropped).
  Error Push(const Context& ctx, T item);
  // Never blocks; false when full or closed.
  bool TryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    waiters_.NotifyAll();
    return true;
  }
  // Blocks until an item arrives (returned), the queue is closed and empty
  // (nullopt), or ctx ends (its error).
  Result<std::optional<T>> Pop(const Context& ctx);

  // Select support: the outcome of one attempt.
  enum class Poll { kEmpty, kItem, kClosed };
  Poll TryPop(std::optional<T>& out) {
    std::lock_guard lock(mu_);
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      waiters_.NotifyAll();  // a pusher may be waiting for room
      return Poll::kItem;
    }
    return closed_ ? Poll::kClosed : Poll::kEmpty;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiters_.NotifyAll();
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  void Subscribe(Waiter* w) {
    std::lock_guard lock(mu_);
    waiters_.Add(w);
  }
  void Unsubscribe(Waiter* w) {
    std::lock_guard lock(mu_);
    waiters_.Remove(w);
  }

 private:
  mutable std::mutex mu_;
  size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
  WaiterList waiters_;
};

// An unbuffered hand-over: Send returns only once a receiver has taken the
// value (or the sender's context ended, and then the value was not taken).
template <class T>
class Rendezvous {
 public:
  Error Send(const Context& ctx, T value);
  Result<T> Receive(const Context& ctx);

  // Select support: takes a waiting sender's value if there is one.
  bool TryReceive(std::optional<T>& out) {
    std::lock_guard lock(mu_);
    if (offers_.empty()) return false;
    Offer* o = offers_.front();
    offers_.pop_front();
    out = std::move(o->value);
    o->taken = true;
    o->waiter.Notify();
    return true;
  }
  void Subscribe(Waiter* w) {
    std::lock_guard lock(mu_);
    receivers_.Add(w);
  }
  void Unsubscribe(Waiter* w) {
    std::lock_guard lock(mu_);
    receivers_.Remove(w);
  }

 private:
  struct Offer {
    std::optional<T> value;
    bool taken = false;  // guarded by mu_
    Waiter waiter;
  };
  std::mutex mu_;
  std::deque<Offer*> offers_;
  WaiterList receivers_;
};

// Waits for the first of several events and runs that event's handler, as a
// `select` statement would. When several are ready, any one may be taken.
//
//   Select sel;
//   sel.OnDone(ctx, [&] { ... });
//   sel.OnReceive(queue, [&](std::optional<T> item) { ... });  // nullopt: closed
//   sel.Wait();
//
// The handler runs after every subscription has been withdrawn, so it may destroy
// or replace the queues and events the Select was waiting on. The watched objects
// must outlive Wait up to that point.
class Select {
 public:
  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;
  ~Select() { unsubscribeAll(); }

  void OnDone(const Context& ctx, std::function<void()> fn);
  void OnEvent(Event& ev, std::function<void()> fn);
  template <class T>
  void OnReceive(BoundedQueue<T>& q, std::function<void(std::optional<T>)> fn) {
    cases_.push_back(Case{[this, &q, fn = std::move(fn)] {
                            std::optional<T> item;
                            auto poll = q.TryPop(item);
                            if (poll == BoundedQueue<T>::Poll::kEmpty) return false;
                            unsubscribeAll();
                            fn(std::move(item));
                            return true;
                          },
                          [&q](Waiter* w) { q.Subscribe(w); },
                          [&q](Waiter* w) { q.Unsubscribe(w); }});
  }
  template <class T>
  void OnReceive(Rendezvous<T>& r, std::function<void(T)> fn) {
    cases_.push_back(Case{[this, &r, fn = std::move(fn)] {
                            std::optional<T> v;
                            if (!r.TryReceive(v)) return false;
                            unsubscribeAll();
                            fn(std::move(*v));
                            return true;
                          },
                          [&r](Waiter* w) { r.Subscribe(w); },
                          [&r](Waiter* w) { r.Unsubscribe(w); }});
  }

  // Blocks until one case fires and runs its handler. With no cases it blocks forever.
  void Wait();

 private:
  struct Case {
    // Takes the event if it is ready, withdraws all subscriptions, runs the
    // handler and returns true; false when the event is not ready.
    std::function<bool()> try_fire;
    std::function<void(Waiter*)> subscribe;
    std::function<void(Waiter*)> unsubscribe;  // may be empty
  };
  bool tryAll();
  void unsubscribeAll();

  std::vector<Case> cases_;
  bool subscribed_ = false;
  std::vector<DoneRegistration> registrations_;
  Waiter waiter_;
};

// ---- implementation of the templates ----

template <class T>
Error BoundedQueue<T>::Push(const Context& ctx, T item) {
  Waiter w;
  DoneRegistration reg = ctx.OnDone([&w] { w.Notify(); });
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return kQueueClosed;
    if (items_.size() < capacity_) {
      items_.push_back(std::move(item));
      waiters_.NotifyAll();
      return Error();
    }
    if (Error err = ctx.Err()) return err;
    waiters_.Add(&w);
    lock.unlock();
    w.Wait();
    lock.lock();
    waiters_.Remove(&w);
  }
}

template <class T>
Result<std::optional<T>> BoundedQueue<T>::Pop(const Context& ctx) {
  std::optional<T> item;
  Error err;
  Select sel;
  sel.OnReceive<T>(*this, [&](std::optional<T> v) { item = std::move(v); });
  sel.OnDone(ctx, [&] { err = ctx.Err(); });
  sel.Wait();
  if (err) return err;
  return item;
}

template <class T>
Error Rendezvous<T>::Send(const Context& ctx, T value) {
  Offer offer;
  offer.value = std::move(value);
  DoneRegistration reg = ctx.OnDone([&offer] { offer.waiter.Notify(); });
  {
    std::lock_guard lock(mu_);
    offers_.push_back(&offer);
    receivers_.NotifyAll();
  }
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (offer.taken) return Error();
      if (ctx.Done()) {
        std::erase(offers_, &offer);
        return ctx.Err();
      }
    }
    offer.waiter.Wait();
  }
}

template <class T>
Result<T> Rendezvous<T>::Receive(const Context& ctx) {
  std::optional<T> value;
  Error err;
  Select sel;
  sel.OnReceive<T>(*this, [&](T v) { value = std::move(v); });
  sel.OnDone(ctx, [&] { err = ctx.Err(); });
  sel.Wait();
  if (err) return err;
  return std::move(*value);
}

}  // namespace korvel
