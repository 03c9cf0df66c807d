/*
 * Opens a TUN interface and passes one IP packet per call in either direction. The descriptor does
 * not block, so a read with nothing queued polls it together with an eventfd. A wake-up makes the
 * eventfd readable until it is reset, so it also ends later reads that find no packet.
 */
#include "netns_tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvel::network::testing {

Result<std::unique_ptr<LinuxTun>> LinuxTun::Open(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::FromErrno("open /dev/net/tun", errno);
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // At most 15 characters are copied; the last byte stays zero from the memset and ends the name.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // The error is saved first because close may change errno.
    int err = errno;
    close(fd);
    return Error::FromErrno("TUNSETIFF", err);
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    close(fd);
    return Error::FromErrno("eventfd", err);
  }
  return std::unique_ptr<LinuxTun>(new LinuxTun(fd, wake));
}

LinuxTun::~LinuxTun() {
  close(fd_);
  close(wakeFd_);
}

IoResult LinuxTun::Write(ConstBytes packet) {
  ssize_t n = write(fd_, packet.data(), packet.size());
  if (n < 0) return {0, Error::FromErrno("write tun", errno)};
  return {static_cast<size_t>(n), Error()};
}

IoResult LinuxTun::Read(Bytes buf) {
  // Read first and wait only when nothing is queued: one system call per
  // packet while packets keep coming.
  for (;;) {
    ssize_t n = read(fd_, buf.data(), buf.size());
    if (n >= 0) return {static_cast<size_t>(n), Error()};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {0, Error::FromErrno("read tun", errno)};
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // An interrupted poll leaves revents at zero, so the loop goes back to reading.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return {0, Error::FromErrno("poll tun", errno)};
    if (fds[1].revents) return {0, kEndOfStream};
  }
}

void LinuxTun::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

}  // namespace korvel::network::testing

namespace korvel::network::testing {

void LinuxTun::ResetWake() {
  uint64_t count = 0;
  // One read sets the counter to zero however many wake-ups came before. With none pending it
  // fails at once instead of blocking.
  [[maybe_unused]] ssize_t n = read(wakeFd_, &count, sizeof count);
}

}  // namespace korvel::network::testing
