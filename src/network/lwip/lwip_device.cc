#include "network/lwip/lwip_device.h"

#include <mutex>

#include "base/heap.h"

namespace korvel::network::lwip {

lwIPDevice::lwIPDevice(std::shared_ptr<tcpHandler> tcp, std::shared_ptr<udpHandler> udp,
                       std::shared_ptr<StackAdapter> stack)
    : tcp_(std::move(tcp)),
      udp_(std::move(udp)),
      stack_(std::move(stack)),
      rdBuf_(std::make_shared<PacketHandover>()) {}

lwIPDevice::~lwIPDevice() { Close(); }

IoResult lwIPDevice::Read(Bytes buf) { return rdBuf_->Read(buf); }

IoResult lwIPDevice::Write(ConstBytes packet) {
  if (done_.load()) return {0, kDeviceClosed};
  IoResult r = stack_->Write(packet);
  if (r.err.Is(kStackClosed)) return {r.n, kDeviceClosed};
  return r;
}

IoResult lwIPDevice::WriteTo(Writer& dst) { return rdBuf_->WriteTo(dst); }

Error lwIPDevice::Close() {
  if (done_.exchange(true)) return Error();
  // Release the waiting readers and the output first: the stack's close may
  // send resets through the output while it holds the stack lock.
  rdBuf_->Close();
  return stack_->Close();
}

namespace {

// Above what the stack's send and receive buffers hold at once for a few busy
// connections; the process keeps at most this much freed memory.
constexpr size_t kRetainedHeapMemory = 64 * 1024 * 1024;

}  // namespace

Result<std::shared_ptr<lwIPDevice>> ConfigureDevice(transport::StreamDialerPtr sd,
                                                    PacketProxyPtr pp) {
  if (!sd || !pp) return Error::New("both sd and pp are required");
  // Segment buffers are freed and allocated again with every window of data
  // in flight; given back to the system each time, they made growing the heap
  // an eighth of a download's CPU time.
  RetainFreedHeapMemory(kRetainedHeapMemory);
  static std::mutex configureMu;
  static std::weak_ptr<lwIPDevice> current;
  std::lock_guard lock(configureMu);
  if (std::shared_ptr<lwIPDevice> previous = current.lock()) previous->Close();

  auto device = std::make_shared<lwIPDevice>(newTCPHandler(std::move(sd)),
                                             newUDPHandler(std::move(pp)), NewStackAdapter());
  current = device;
  StackAdapter::RegisterTCPHandler(device->tcp_);
  StackAdapter::RegisterUDPHandler(device->udp_);
  // The output holds the hand-over, not the device: the device's last
  // reference must never go away inside the stack.
  OutputFunction forwardOutgoingIPPacket = [handover = device->rdBuf_](ConstBytes packet) {
    return handover->Offer(packet);
  };
  StackAdapter::RegisterOutput(std::move(forwardOutgoingIPPacket), lwIPDevice::kLargeSegmentsOut);
  return device;
}

}  // namespace korvel::network::lwip
