#pragma once

#include "platform/tun/wintun_api.h"

namespace korvel::testing {

// A read-wait event of the system's kind (an eventfd on Linux, an event handle on
// Windows), set and cleared by a fake adapter, so that a device waits on it exactly as
// on a real adapter's.
class FakeReadWaitEvent {
 public:
  FakeReadWaitEvent();
  ~FakeReadWaitEvent();
  FakeReadWaitEvent(const FakeReadWaitEvent&) = delete;
  FakeReadWaitEvent& operator=(const FakeReadWaitEvent&) = delete;

  // Signalled stays signalled until cleared.
  void Set(bool signalled);
  platform::tun::ReadWaitEvent Get() const { return event_; }

 private:
  platform::tun::ReadWaitEvent event_;
};

}  // namespace korvel::testing
