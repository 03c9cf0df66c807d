#ifndef _WIN32

#include "platform/tun/linux_wintun_api.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvel::platform::tun {
namespace {

class LinuxAdapter : public WintunAdapter {
 public:
  LinuxAdapter(int fd, std::string name) : fd(fd), name(std::move(name)) {}
  const int fd;
  const std::string name;
};

struct SendBuffer {
  size_t size = 0;
  std::array<uint8_t, kMaxPacketSize> bytes;
};

class LinuxSession : public WintunSession {
 public:
  explicit LinuxSession(const LinuxAdapter& adapter) : fd(adapter.fd), name(adapter.name) {}
  const int fd;
  const std::string name;

  std::array<uint8_t, kMaxPacketSize> received;
  std::atomic<bool> holding_received{false};

  // Buffers handed out by AllocateSendPacket and not yet sent, and the ones
  // ready for reuse, so that steady traffic allocates nothing.
  std::mutex send_mu;
  std::vector<std::unique_ptr<SendBuffer>> allocated;
  std::vector<std::unique_ptr<SendBuffer>> idle;
};

LinuxAdapter& adapterOf(WintunAdapter* a) { return *static_cast<LinuxAdapter*>(a); }
LinuxSession& sessionOf(WintunSession* s) { return *static_cast<LinuxSession*>(s); }

// A descriptor attached to the tun interface `name`, which the kernel creates
// when it does not exist.
Result<int> attachTun(const std::string& name) {
  if (name.size() >= IFNAMSIZ) return Error::FromErrno(fmt::format("TUNSETIFF {}", name), EINVAL);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::FromErrno("open /dev/net/tun", errno);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    Error err = Error::FromErrno(fmt::format("TUNSETIFF {}", name), errno);
    ::close(fd);
    return err;
  }
  return fd;
}

Error bringUp(const std::string& name) {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return Error::FromErrno("socket", errno);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  Error err;
  if (::ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) {
    err = Error::FromErrno(fmt::format("SIOCGIFFLAGS {}", name), errno);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(sock, SIOCSIFFLAGS, &ifr) < 0) {
      err = Error::FromErrno(fmt::format("SIOCSIFFLAGS {}", name), errno);
    }
  }
  ::close(sock);
  return err;
}

}  // namespace

Result<WintunAdapter*> LinuxWintunApi::OpenAdapter(std::string_view name) {
  std::string n(name);
  // TUNSETIFF would create a missing interface; opening must not.
  if (::if_nametoindex(n.c_str()) == 0) return Error::FromErrno(fmt::format("open {}", n), ENODEV);
  auto fd = attachTun(n);
  if (!fd.ok()) return fd.error();
  return static_cast<WintunAdapter*>(new LinuxAdapter(*fd, n));
}

Result<WintunAdapter*> LinuxWintunApi::CreateAdapter(std::string_view name,
                                                     std::string_view /*tunnel_type*/) {
  std::string n(name);
  auto fd = attachTun(n);
  if (!fd.ok()) return fd.error();
  // A persistent leftover we attached to must still vanish with our handle.
  if (::ioctl(*fd, TUNSETPERSIST, 0) < 0) {
    Error err = Error::FromErrno(fmt::format("TUNSETPERSIST {}", n), errno);
    ::close(*fd);
    return err;
  }
  return static_cast<WintunAdapter*>(new LinuxAdapter(*fd, n));
}

Error LinuxWintunApi::CloseAdapter(WintunAdapter* adapter) {
  std::unique_ptr<LinuxAdapter> owned(&adapterOf(adapter));
  if (::close(owned->fd) < 0) return Error::FromErrno(fmt::format("close {}", owned->name), errno);
  return Error();
}

Result<WintunSession*> LinuxWintunApi::StartSession(WintunAdapter* adapter, uint32_t /*capacity*/) {
  LinuxAdapter& a = adapterOf(adapter);
  if (Error err = bringUp(a.name)) return err;
  return static_cast<WintunSession*>(new LinuxSession(a));
}

void LinuxWintunApi::EndSession(WintunSession* session) { delete &sessionOf(session); }

Result<ReceivedPacket> LinuxWintunApi::ReceivePacket(WintunSession* session) {
  LinuxSession& s = sessionOf(session);
  if (s.holding_received.exchange(true)) {
    Panic("WintunReceivePacket: the previous packet was not released");
  }
  for (;;) {
    ssize_t n = ::read(s.fd, s.received.data(), s.received.size());
    if (n > 0) return ReceivedPacket{s.received.data(), static_cast<size_t>(n)};
    int err = errno;
    if (n < 0 && err == EINTR) continue;
    s.holding_received = false;
    if (n == 0) return Errorf("read {}: end of file", s.name);
    if (err == EAGAIN || err == EWOULDBLOCK) return kNoMoreItems;
    return Error::FromErrno(fmt::format("read {}", s.name), err);
  }
}

void LinuxWintunApi::ReleaseReceivePacket(WintunSession* session, const uint8_t* /*packet*/) {
  sessionOf(session).holding_received = false;
}

ReadWaitEvent LinuxWintunApi::GetReadWaitEvent(WintunSession* session) {
  return sessionOf(session).fd;
}

Result<uint8_t*> LinuxWintunApi::AllocateSendPacket(WintunSession* session, uint32_t size) {
  LinuxSession& s = sessionOf(session);
  if (size == 0 || size > kMaxPacketSize) {
    return Error::FromErrno(fmt::format("send {}", s.name), EMSGSIZE);
  }
  std::lock_guard lock(s.send_mu);
  std::unique_ptr<SendBuffer> buffer;
  if (s.idle.empty()) {
    buffer = std::make_unique<SendBuffer>();
  } else {
    buffer = std::move(s.idle.back());
    s.idle.pop_back();
  }
  buffer->size = size;
  uint8_t* bytes = buffer->bytes.data();
  s.allocated.push_back(std::move(buffer));
  return bytes;
}

void LinuxWintunApi::SendPacket(WintunSession* session, const uint8_t* packet) {
  LinuxSession& s = sessionOf(session);
  std::unique_ptr<SendBuffer> buffer;
  {
    std::lock_guard lock(s.send_mu);
    for (auto it = s.allocated.begin(); it != s.allocated.end(); ++it) {
      if ((*it)->bytes.data() != packet) continue;
      buffer = std::move(*it);
      s.allocated.erase(it);
      break;
    }
  }
  if (!buffer) Panic("WintunSendPacket: the packet was not allocated by this session");
  // The kernel takes the packet whole or not at all; a refused one (link down,
  // not an IP packet) is dropped like a packet lost on the wire.
  while (::write(s.fd, buffer->bytes.data(), buffer->size) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(s.send_mu);
  s.idle.push_back(std::move(buffer));
}

std::shared_ptr<WintunApi> SystemWintunApi() {
  static const auto api = std::make_shared<LinuxWintunApi>();
  return api;
}

}  // namespace korvel::platform::tun

#endif  // _WIN32
