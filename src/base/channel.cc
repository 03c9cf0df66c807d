#include "base/channel.h"

namespace korvel {

const Error kQueueClosed = Error::New("queue closed");

Error Event::Wait(const Context& ctx) {
  Error err;
  Select sel;
  sel.OnEvent(*this, [] {});
  sel.OnDone(ctx, [&] { err = ctx.Err(); });
  sel.Wait();
  return err;
}

void Select::OnDone(const Context& ctx, std::function<void()> fn) {
  cases_.push_back(
      Case{[this, ctx, fn = std::move(fn)] {
             if (!ctx.Done()) return false;
             unsubscribeAll();
             fn();
             return true;
           },
           [this, ctx](Waiter* w) { registrations_.push_back(ctx.OnDone([w] { w->Notify(); })); },
           nullptr});
}

void Select::OnEvent(Event& ev, std::function<void()> fn) {
  cases_.push_back(Case{[this, &ev, fn = std::move(fn)] {
                          if (!ev.Fired()) return false;
                          unsubscribeAll();
                          fn();
                          return true;
                        },
                        [&ev](Waiter* w) { ev.Subscribe(w); },
                        [&ev](Waiter* w) { ev.Unsubscribe(w); }});
}

bool Select::tryAll() {
  for (Case& c : cases_) {
    if (c.try_fire()) return true;
  }
  return false;
}

void Select::unsubscribeAll() {
  if (!subscribed_) return;
  subscribed_ = false;
  for (Case& c : cases_) {
    if (c.unsubscribe) c.unsubscribe(&waiter_);
  }
  // Waits for a context callback that may be notifying waiter_ right now.
  registrations_.clear();
}

void Select::Wait() {
  if (tryAll()) return;
  // Subscribe first, then check again: an event that happened in between has
  // already notified waiter_, and a notification is never lost.
  subscribed_ = true;
  for (Case& c : cases_) c.subscribe(&waiter_);
  while (!tryAll()) waiter_.Wait();
}

}  // namespace korvel
