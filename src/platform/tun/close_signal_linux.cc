/*
 * Keeps the closed state in an eventfd whose counter Fire raises, and polls it beside the packet
 * descriptor, so that either one ends the wait.
 */
#ifndef _WIN32

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/tun/close_signal.h"

namespace korvel::platform::tun {

Result<std::unique_ptr<CloseSignal>> CloseSignal::Create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Error::FromErrno("eventfd", errno);
  return std::unique_ptr<CloseSignal>(new CloseSignal(fd));
}

CloseSignal::~CloseSignal() { ::close(fd_); }

void CloseSignal::Fire() {
  // Never drained, so the descriptor stays readable for every later wait.
  uint64_t one = 1;
  // A full counter makes the non-blocking write fail with EAGAIN, which ends the loop; the
  // descriptor is readable then anyway.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Error CloseSignal::WaitForPackets(ReadWaitEvent packets_ready) {
  pollfd fds[2] = {{packets_ready, POLLIN, 0}, {fd_, POLLIN, 0}};
  for (;;) {
    // Without a timeout this returns on readiness or an error. Success does not say which
    // descriptor was ready.
    if (::poll(fds, 2, -1) >= 0) return Error();
    if (errno != EINTR) return Error::FromErrno("poll", errno);
  }
}

}  // namespace korvel::platform::tun

#endif  // _WIN32
