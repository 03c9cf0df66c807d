#ifndef _WIN32

#include "platform/tun/linux_wintun_api.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/tun/virtio_net_header.h"
#include "platform/tun/windows_tun.h"

namespace korvel::platform::tun {
namespace {

class LinuxAdapter : public WintunAdapter {
 public:
  LinuxAdapter(int fd, std::string name, bool vnet_header)
      : fd(fd), name(std::move(name)), vnet_header(vnet_header) {}
  const int fd;
  const std::string name;
  // Every packet in either direction carries a virtio-net header, and the
  // kernel may hand over large segments (see attachTun).
  const bool vnet_header;
};

// With the virtio-net header, every write starts with one: all zeros for a
// plain packet, a segmentation request for a large TCP one. Without it the
// header room serves only to cut large packets.
constexpr size_t kHeaderRoom = VirtioNetHeader::kSize;

// A read of at most this many bytes (header included) is a small packet: a
// bare acknowledgement with options, or a few bytes of data.
constexpr size_t kSmallPacket = 128;

struct SendBuffer {
  size_t size = 0;
  std::array<uint8_t, kHeaderRoom + kMaxPacketSize> bytes{};
  uint8_t* packet() { return bytes.data() + kHeaderRoom; }
};

class LinuxSession : public WintunSession {
 public:
  explicit LinuxSession(const LinuxAdapter& adapter)
      : fd(adapter.fd), name(adapter.name), vnet_header(adapter.vnet_header) {}
  const int fd;
  const std::string name;
  const bool vnet_header;

  // One read of the device: a packet, or with offloads a large segment. A
  // large TCP segment goes up whole (the stack takes it as one segment); a
  // large UDP one, or a TCP one too long for an IP packet, `splitter` hands out
  // as MTU-sized packets in `received`, one per ReceivePacket, without another
  // system call.
  // An IPv6 packet's length field leaves out its 40-byte fixed header.
  std::array<uint8_t, kHeaderRoom + 40 + kMaxPacketSize> frame;
  // Transport checksums are passed on as the kernel left them: they are the
  // local kernel's own packets, and the stack behind the adapter does not
  // verify them (see lwipopts.h).
  GsoSplitter splitter{{.keep_tcp_whole = true, .complete_transport_checksums = false}};
  static_assert(kMaxPacketSize >= GsoSplitter::kMaxSegment);
  std::array<uint8_t, kMaxPacketSize> received;
  std::atomic<bool> holding_received{false};
  // The last read brought one small packet: see ReceivePacket.
  bool wait_first = false;

  // Buffers handed out by AllocateSendPacket and not yet sent, and the ones
  // ready for reuse, so that steady traffic allocates nothing.
  std::mutex send_mu;
  std::vector<std::unique_ptr<SendBuffer>> allocated;
  std::vector<std::unique_ptr<SendBuffer>> idle;

  // Without offloads, or where the kernel refused one, a large TCP packet from
  // the stack is cut here: `cut` holds one piece behind an all-zero header.
  std::mutex cut_mu;
  GsoSplitter cutter;
  std::array<uint8_t, kHeaderRoom + kMaxPacketSize> cut{};
  std::atomic<bool> large_refused{false};
};

// Writes the whole buffer; false when the kernel refused it.
bool writeWhole(int fd, const uint8_t* bytes, size_t length) {
  for (;;) {
    if (::write(fd, bytes, length) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// A TCP packet longer than the MTU is a run of MTU-sized segments that the
// stack joined: the kernel cuts it again, or we do.
bool sendLargeTcp(LinuxSession& s, SendBuffer& buffer) {
  auto header = VirtioNetHeader::ForLargeTcp(Bytes(buffer.packet(), buffer.size), kTunMTU);
  if (!header.ok()) return false;
  header->WriteTo(buffer.bytes);
  Bytes frame(buffer.bytes.data(), kHeaderRoom + buffer.size);
  if (s.vnet_header && !s.large_refused.load(std::memory_order_relaxed)) {
    if (writeWhole(s.fd, frame.data(), frame.size())) return true;
    // Dropping it would not do: the retransmission would be joined again.
    if (errno == EINVAL) s.large_refused = true;
  }
  std::lock_guard lock(s.cut_mu);
  if (s.cutter.Reset(frame)) return false;
  const size_t header_room = s.vnet_header ? kHeaderRoom : 0;
  while (s.cutter.HasNext()) {
    ConstBytes piece = s.cutter.Next(Bytes(s.cut).subspan(kHeaderRoom));
    writeWhole(s.fd, piece.data() - header_room, piece.size() + header_room);
  }
  return true;
}

ReceivedPacket nextSegment(LinuxSession& s) {
  ConstBytes packet = s.splitter.Next(s.received);
  return ReceivedPacket{packet.data(), packet.size()};
}

LinuxAdapter& adapterOf(WintunAdapter* a) { return *static_cast<LinuxAdapter*>(a); }
LinuxSession& sessionOf(WintunSession* s) { return *static_cast<LinuxSession*>(s); }

struct Attached {
  int fd = -1;
  bool vnet_header = false;
};

// Older kernel headers lack the UDP segmentation flags (Linux 6.2).
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

// Offloads asked of the kernel, best first: large TCP segments of both
// families with their checksums left to us, and large UDP segments where the
// kernel has them (6.2 and later).
constexpr unsigned kOffloadsWithUdp =
    TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_USO4 | TUN_F_USO6;
constexpr unsigned kOffloadsTcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;

Result<int> attachWithFlags(const std::string& name, short flags) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::FromErrno("open /dev/net/tun", errno);
  ifreq ifr{};
  ifr.ifr_flags = flags;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    Error err = Error::FromErrno(fmt::format("TUNSETIFF {}", name), errno);
    ::close(fd);
    return err;
  }
  return fd;
}

// A descriptor attached to the tun interface `name`, which the kernel creates
// when it does not exist. Where the kernel can hand over large segments, the
// descriptor carries virtio-net headers with segmentation offloads on, which
// saves a system call per MTU-sized packet; the interface's MTU stays what it
// is. Otherwise it carries plain packets.
Result<Attached> attachTun(const std::string& name) {
  if (name.size() >= IFNAMSIZ) return Error::FromErrno(fmt::format("TUNSETIFF {}", name), EINVAL);
  auto fd = attachWithFlags(name, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR);
  if (fd.ok()) {
    int header_size = static_cast<int>(VirtioNetHeader::kSize);
    if (::ioctl(*fd, TUNSETVNETHDRSZ, &header_size) == 0 &&
        (::ioctl(*fd, TUNSETOFFLOAD, kOffloadsWithUdp) == 0 ||
         ::ioctl(*fd, TUNSETOFFLOAD, kOffloadsTcp) == 0)) {
      return Attached{*fd, true};
    }
    // A descriptor's flags are fixed once attached: start over without them.
    ::close(*fd);
  }
  fd = attachWithFlags(name, IFF_TUN | IFF_NO_PI);
  if (!fd.ok()) return fd.error();
  return Attached{*fd, false};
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
  auto tun = attachTun(n);
  if (!tun.ok()) return tun.error();
  return static_cast<WintunAdapter*>(new LinuxAdapter(tun->fd, n, tun->vnet_header));
}

Result<WintunAdapter*> LinuxWintunApi::CreateAdapter(std::string_view name,
                                                     std::string_view /*tunnel_type*/) {
  std::string n(name);
  auto tun = attachTun(n);
  if (!tun.ok()) return tun.error();
  // A persistent leftover we attached to must still vanish with our handle.
  if (::ioctl(tun->fd, TUNSETPERSIST, 0) < 0) {
    Error err = Error::FromErrno(fmt::format("TUNSETPERSIST {}", n), errno);
    ::close(tun->fd);
    return err;
  }
  return static_cast<WintunAdapter*>(new LinuxAdapter(tun->fd, n, tun->vnet_header));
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
  if (s.vnet_header && s.splitter.HasNext()) return nextSegment(s);
  // A small packet (an acknowledgement, one turn of an exchange) mostly comes
  // alone, so a read straight after it would only find the device empty: one
  // more system call on every turn of a request and its answer. The wait
  // comes first instead; it returns at once when another packet is there.
  if (std::exchange(s.wait_first, false)) {
    s.holding_received = false;
    return kNoMoreItems;
  }
  for (;;) {
    uint8_t* into = s.vnet_header ? s.frame.data() : s.received.data();
    size_t room = s.vnet_header ? s.frame.size() : s.received.size();
    ssize_t n = ::read(s.fd, into, room);
    if (n > 0) s.wait_first = static_cast<size_t>(n) <= kSmallPacket;
    if (n > 0 && !s.vnet_header) return ReceivedPacket{s.received.data(), static_cast<size_t>(n)};
    if (n > 0) {
      // A frame that does not add up is dropped like a corrupted packet.
      if (s.splitter.Reset(Bytes(s.frame.data(), static_cast<size_t>(n)))) continue;
      return nextSegment(s);
    }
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
  uint8_t* bytes = buffer->packet();
  s.allocated.push_back(std::move(buffer));
  return bytes;
}

void LinuxWintunApi::SendPacket(WintunSession* session, const uint8_t* packet) {
  LinuxSession& s = sessionOf(session);
  std::unique_ptr<SendBuffer> buffer;
  {
    std::lock_guard lock(s.send_mu);
    for (auto it = s.allocated.begin(); it != s.allocated.end(); ++it) {
      if ((*it)->packet() != packet) continue;
      buffer = std::move(*it);
      s.allocated.erase(it);
      break;
    }
  }
  if (!buffer) Panic("WintunSendPacket: the packet was not allocated by this session");
  // The kernel takes the packet whole or not at all; a refused one (link down,
  // not an IP packet) is dropped like a packet lost on the wire.
  if (buffer->size <= static_cast<size_t>(kTunMTU) || !sendLargeTcp(s, *buffer)) {
    // A plain packet: with offloads, an all-zero header asks nothing of the kernel.
    std::fill_n(buffer->bytes.begin(), kHeaderRoom, 0);
    const uint8_t* start = s.vnet_header ? buffer->bytes.data() : buffer->packet();
    (void)writeWhole(s.fd, start, buffer->size + (s.vnet_header ? kHeaderRoom : 0));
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
