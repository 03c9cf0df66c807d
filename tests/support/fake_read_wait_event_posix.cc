/*
 * Uses an eventfd's counter as the signal: a nonzero count makes it readable to poll, and a read
 * resets it.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "tests/support/fake_read_wait_event.h"

namespace korvel::testing {

FakeReadWaitEvent::FakeReadWaitEvent() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FakeReadWaitEvent::~FakeReadWaitEvent() { ::close(event_); }

void FakeReadWaitEvent::Set(bool signalled) {
  uint64_t count = 1;
  // Nonblocking, so clearing an unset event returns at once.
  if (signalled) {
    (void)!::write(event_, &count, sizeof count);
  } else {
    (void)!::read(event_, &count, sizeof count);
  }
}

}  // namespace korvel::testing
