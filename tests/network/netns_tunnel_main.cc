// korvel_netns_tunnel TUN-NAME
//
// The tunnel's data path for the namespace tests: a Linux TUN device, created in
// the namespace this program runs in, wired straight to the IP device with the
// direct dialers. Prints "ready" once the device exists; on SIGTERM closes
// everything and prints how many TCP connections it dialled and how many input
// packets the device refused.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "netns_tun.h"
#include "network/lwip/lwip_device.h"
#include "network/packet_listener_proxy.h"
#include "transport/direct.h"

namespace {

using namespace korvel;

// Counts the connections the tunnel dials, to show that traffic went through it.
class CountingDialer final : public transport::StreamDialer {
 public:
  explicit CountingDialer(transport::StreamDialerPtr inner) : inner_(std::move(inner)) {}
  Result<transport::StreamConnPtr> DialStream(const Context& ctx,
                                              std::string_view address) override {
    ++count;
    return inner_->DialStream(ctx, address);
  }
  std::atomic<size_t> count{0};

 private:
  transport::StreamDialerPtr inner_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s TUN-NAME\n", argv[0]);
    return 2;
  }
  // Every thread started from here on inherits the blocked signals; only
  // sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto tun = network::testing::LinuxTun::Open(argv[1]);
  if (!tun) {
    std::fprintf(stderr, "%s\n", tun.error().Message().c_str());
    return 1;
  }
  auto dialer = std::make_shared<CountingDialer>(std::make_shared<transport::TCPDialer>());
  auto proxy =
      network::NewPacketProxyFromPacketListener(std::make_shared<transport::UDPListener>());
  auto device = network::lwip::ConfigureDevice(dialer, *proxy);
  if (!device) {
    std::fprintf(stderr, "%s\n", device.error().Message().c_str());
    return 1;
  }
  network::lwip::lwIPDevice& dev = **device;
  network::testing::LinuxTun& tunDev = **tun;

  std::thread toTun([&] {
    IoResult r = dev.WriteTo(tunDev);
    if (r.err) std::fprintf(stderr, "device to tun: %s\n", r.err.Message().c_str());
  });
  std::atomic<size_t> refused{0};
  std::thread fromTun([&] {
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
      IoResult r = tunDev.Read(buf);
      if (r.err) return;
      IoResult w = dev.Write(ConstBytes(buf.data(), r.n));
      if (w.err.Is(kDeviceClosed)) return;
      if (w.err) {
        ++refused;
        std::fprintf(stderr, "tun to device: %s\n", w.err.Message().c_str());
      }
    }
  });
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  dev.Close();
  tunDev.Wake();
  toTun.join();
  fromTun.join();
  std::printf("dialed %zu\nrefused %zu\n", dialer->count.load(), refused.load());
  std::fflush(stdout);
  return 0;
}
