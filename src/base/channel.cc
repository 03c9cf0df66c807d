#include "base/channel.h"

namespace korvel {

Error Event::Wait(const Context& ctx) {
  Error err;
  Select sel;
  sel.OnEvent(*this, [] {});
  sel.OnDone(ctx, [&] { err = ctx.Err(); });
  sel.Wait();
  return err;
}

void Select::OnDone(const Context& ctx, std::function<void()> fn) {
  // The context is watched through a wake-up registration made once in Wait.
  cases_.push_back(Case{[ctx, fn = std::move(fn)] {
                          if (!ctx.Done()) return false;
                          fn();
                          return true;
                        },
                        [this, ctx](Waiter* w) {
                          registrations_.push_back(ctx.OnDone([w] { w->Notify(); }));
                        },
                        nullptr});
}

void Select::OnEvent(Event& ev, std::function<void()> fn) {
  cases_.push_back(Case{[&ev, fn = std::move(fn)] {
                          if (!ev.Fired()) return false;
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

void Select::Wait() {
  if (tryAll()) return;
  for (Case& c : cases_) c.subscribe(&waiter_);
  while (!tryAll()) waiter_.Wait();
  for (Case& c : cases_) {
    if (c.unsubscribe) c.unsubscribe(&waiter_);
  }
  registrations_.clear();
}

}  // namespace korvel
