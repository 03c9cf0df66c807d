#include "tunnel_rig.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/hostport.h"
#include "network/packet_listener_proxy.h"
#include "transport/direct.h"

namespace korvel::bench {
namespace {

constexpr const char* kTunName = "kvbench0";

// Everything the tunnel dials goes to the same port on 127.0.0.1.
std::string toLoopback(std::string_view address) {
  Result<HostPort> hp = SplitHostPort(address);
  return JoinHostPort("127.0.0.1", hp ? hp->port : "0");
}

class LoopbackDialer final : public transport::StreamDialer {
 public:
  Result<transport::StreamConnPtr> DialStream(const Context& ctx,
                                              std::string_view address) override {
    return direct_.DialStream(ctx, toLoopback(address));
  }

 private:
  transport::TCPDialer direct_;
};

class LoopbackSocket final : public transport::DatagramSocket {
 public:
  explicit LoopbackSocket(transport::DatagramSocketPtr inner) : inner_(std::move(inner)) {}
  transport::PacketReadResult ReadFrom(Bytes buf) override { return inner_->ReadFrom(buf); }
  // Only the destination is rewritten; ReadFrom passes on the sender address that the inner socket
  // reports.
  IoResult WriteTo(ConstBytes buf, const transport::NetAddress& addr) override {
    return inner_->WriteTo(
        buf, transport::NetAddress::Ip("udp", *IpAddress::Parse("127.0.0.1"), addr.Port()));
  }
  Error Close() override { return inner_->Close(); }
  transport::NetAddress LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  transport::DatagramSocketPtr inner_;
};

class LoopbackListener final : public transport::PacketListener {
 public:
  Result<transport::DatagramSocketPtr> ListenPacket(const Context& ctx) override {
    auto socket = direct_.ListenPacket(ctx);
    if (!socket) return socket.error();
    return transport::DatagramSocketPtr(std::make_shared<LoopbackSocket>(std::move(*socket)));
  }

 private:
  transport::UDPListener direct_;
};

class CountingWriter final : public Writer {
 public:
  CountingWriter(Writer& inner, std::atomic<uint64_t>& count) : inner_(inner), count_(count) {}
  IoResult Write(ConstBytes buf) override {
    // Counted before the write, so a packet that the inner writer rejects is included.
    count_.fetch_add(1, std::memory_order_relaxed);
    return inner_.Write(buf);
  }

 private:
  Writer& inner_;
  std::atomic<uint64_t>& count_;
};

bool setUp(const char* name, const char* address) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  bool ok = true;
  if (address != nullptr) {
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, address, &sin->sin_addr);
    // The address goes first because Linux keeps the mask with an assigned address.
    ok = ok && ioctl(s, SIOCSIFADDR, &ifr) == 0;
    inet_pton(AF_INET, "255.255.255.0", &sin->sin_addr);
    ok = ok && ioctl(s, SIOCSIFNETMASK, &ifr) == 0;
  }
  // ifr_flags shares a union with ifr_addr, so this read replaces the address with the current
  // flags; setting IFF_UP without them would clear the others.
  ok = ok && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

bool enterPrivateNetwork() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  return setUp("lo", nullptr);
}

// unshare moves just the calling thread, and threads started later inherit its namespace.
const bool kInPrivateNetwork = enterPrivateNetwork();

}  // namespace

bool InPrivateNetwork() { return kInPrivateNetwork; }

TunnelRig* TunnelRig::Get(std::string* why) {
  // Runs once and keeps a failure too: the specific reason goes to the call that ran it, and later
  // calls with an empty string get the generic text below.
  static TunnelRig* rig = [why]() -> TunnelRig* {
    if (!kInPrivateNetwork) {
      *why = "needs root: the TUN device lives in a network namespace of the benchmark's own";
      return nullptr;
    }
    auto tun = network::testing::LinuxTun::Open(kTunName);
    if (!tun) {
      *why = tun.error().Message();
      return nullptr;
    }
    if (!setUp(kTunName, "198.18.0.1")) {
      *why = "cannot configure the TUN device";
      return nullptr;
    }
    return new TunnelRig(std::move(*tun));
  }();
  if (!rig && why->empty()) *why = "no tunnel";
  return rig;
}

void TunnelRig::Start(Handover handover) {
  // Assigning to a joinable std::thread terminates the process, so the old threads are joined
  // first; the counters are then reset with no loop running.
  Stop();
  auto proxy = network::NewPacketProxyFromPacketListener(std::make_shared<LoopbackListener>());
  device_ = *network::lwip::ConfigureDevice(std::make_shared<LoopbackDialer>(), *proxy);
  in_ = 0;
  out_ = 0;
  toTun_ = std::thread([this, handover, device = device_] {
    CountingWriter writer(*tun_, out_);
    if (handover == Handover::kWriteTo) {
      device->WriteTo(writer);
      return;
    }
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      IoResult r = device->Read(buf);
      if (r.err) return;
      writer.Write(ConstBytes(buf.data(), r.n));
    }
  });
  fromTun_ = std::thread([this, device = device_] {
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
      IoResult r = tun_->Read(buf);
      if (r.err) return;
      in_.fetch_add(1, std::memory_order_relaxed);
      // Other write errors are ignored and the loop goes on to the next packet.
      if (device->Write(ConstBytes(buf.data(), r.n)).err.Is(kDeviceClosed)) return;
    }
  });
}

// Does nothing without a started device. Close and Wake come before the joins so that both loops
// can end, and ResetWake comes after them, or the wake could be cleared before the reader saw it.
// The counters keep their values until the next Start.
void TunnelRig::Stop() {
  if (!device_) return;
  device_->Close();
  tun_->Wake();
  toTun_.join();
  fromTun_.join();
  device_.reset();
  tun_->ResetWake();
}

}  // namespace korvel::bench
