// Packets from any program on the machine, written into the IP device: IPv4
// and IPv6 with TCP, UDP, ICMP, extension headers and fragments, driving lwIP
// through our stack adapter. The device is built per input with a stream
// dialer and a packet listener that refuse, so accepted connections and new UDP
// flows run their failure paths; a drain takes what the stack sends back.
// Everything the input started must have ended once the device is closed.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/task.h"
#include "network/lwip/lwip_device.h"
#include "network/packet_listener_proxy.h"
#include "support/fakes.h"
#include "support/fuzz_input.h"

namespace korvel::fuzz {
namespace {

class PacketDrain final : public Writer {
 public:
  IoResult Write(ConstBytes packet) override {
    if (packet.size() > network::lwip::lwIPDevice::kMTU) {
      std::fprintf(stderr, "the stack sent a packet of %zu bytes\n", packet.size());
      std::abort();
    }
    return {packet.size(), {}};
  }
};

constexpr size_t kMaxPackets = 64;

void fuzzPackets(FuzzInput in) {
  const size_t tasksBefore = LiveTasks();
  auto proxy =
      network::NewPacketProxyFromPacketListener(std::make_shared<RefusingPacketListener>());
  if (!proxy.ok()) std::abort();
  auto device = network::lwip::ConfigureDevice(std::make_shared<RefusingStreamDialer>(), *proxy);
  if (!device.ok()) std::abort();

  PacketDrain drain;
  std::thread drainer([&] { (*device)->WriteTo(drain); });
  for (size_t i = 0; i < kMaxPackets && !in.empty(); ++i) {
    (*device)->Write(in.Prefixed());
  }
  (*device)->Close();
  drainer.join();
  // Every task the input started (a new UDP flow's set-up, a connection's
  // relay, the stack's timers) ends with the device. One still running when
  // the input is over would be a hang, and would make its memory look leaked.
  if (!WaitForLiveTasks(tasksBefore, std::chrono::seconds(60))) {
    std::fprintf(stderr, "a task outlived the device\n");
    std::abort();
  }
}

}  // namespace
}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzz::fuzzPackets(korvel::fuzz::FuzzInput(data, size));
  return 0;
}
