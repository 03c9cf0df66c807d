#pragma once

#include <atomic>
#include <memory>

#include "base/io.h"
#include "base/result.h"
#include "network/ip_device.h"
#include "network/lwip/packet_handover.h"
#include "network/lwip/stack_adapter.h"
#include "network/lwip/tcp_handler.h"
#include "network/lwip/udp_handler.h"
#include "network/packet_proxy.h"
#include "transport/interfaces.h"

namespace korvel::network::lwip {

class lwIPDevice;

// Makes the device for a stream dialer and a packet proxy and attaches it to the
// process's stack, closing the previous device if it is still open.
Result<std::shared_ptr<lwIPDevice>> ConfigureDevice(transport::StreamDialerPtr sd,
                                                    PacketProxyPtr pp);

// The IP device over the user-space stack: Write puts the machine's packets into
// lwIP, whose TCP connections and UDP flows go to the TCP and UDP handlers;
// Read and WriteTo give out the packets lwIP sends back. One packet moves per
// call. Close (or the next ConfigureDevice) closes it for good.
//
// Where the adapter takes large segments (kLargeSegmentsOut: Linux's TUN layer
// writes them with one system call, or cuts them itself), a TCP packet given
// out may be longer than the MTU: consecutive MTU-sized segments of one flow
// joined into one packet, which cut at the MTU gives back those segments.
class lwIPDevice final : public IPDevice, public WriterTo {
 public:
  static constexpr int kMTU = 1500;
#ifdef __linux__
  static constexpr bool kLargeSegmentsOut = true;
#else
  static constexpr bool kLargeSegmentsOut = false;
#endif

  lwIPDevice(std::shared_ptr<tcpHandler> tcp, std::shared_ptr<udpHandler> udp,
             std::shared_ptr<StackAdapter> stack);
  ~lwIPDevice() override;

  IoResult Read(Bytes buf) override;
  IoResult Write(ConstBytes packet) override;
  // Writes every outgoing packet to `dst`, one Write each, straight from the
  // stack's memory, until the device closes (the total, no error) or a write
  // fails (the total and that error). `dst` must not keep the buffer.
  IoResult WriteTo(Writer& dst) override;
  Error Close() override;
  int MTU() const override { return kMTU; }

 private:
  friend Result<std::shared_ptr<lwIPDevice>> ConfigureDevice(transport::StreamDialerPtr,
                                                             PacketProxyPtr);

  std::shared_ptr<tcpHandler> tcp_;
  std::shared_ptr<udpHandler> udp_;
  std::shared_ptr<StackAdapter> stack_;
  std::atomic<bool> done_{false};
  // The hand-over of outgoing packets (the rendezvous and its hand-back).
  std::shared_ptr<PacketHandover> rdBuf_;
};

}  // namespace korvel::network::lwip
