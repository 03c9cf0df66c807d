#include <windows.h>

#include "tests/support/fake_read_wait_event.h"

namespace korvel::testing {

// Manual reset, as Wintun's read-wait event: it stays set while packets wait.
FakeReadWaitEvent::FakeReadWaitEvent() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

FakeReadWaitEvent::~FakeReadWaitEvent() { CloseHandle(event_); }

void FakeReadWaitEvent::Set(bool signalled) {
  if (signalled) {
    SetEvent(event_);
  } else {
    ResetEvent(event_);
  }
}

}  // namespace korvel::testing
