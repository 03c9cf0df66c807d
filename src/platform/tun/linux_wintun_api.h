#pragma once

#ifndef _WIN32

#include "platform/tun/wintun_api.h"

namespace korvel::platform::tun {

// The Wintun operations over Linux's /dev/net/tun (IFF_TUN | IFF_NO_PI):
//
// - An adapter handle is an open descriptor attached to the interface. The
//   kernel removes an interface when its last descriptor closes, unless it is
//   persistent (made with `ip tuntap add`, say). OpenAdapter attaches to an
//   existing interface and closing that handle leaves the interface alone;
//   CreateAdapter makes the interface, or takes over a leftover persistent one
//   of that name, and in both cases it goes away with the handle.
// - Starting a session brings the link up, as a Wintun session makes its
//   adapter operational. The ring capacity and the tunnel type have no
//   counterpart here.
// - Receiving is a non-blocking read into the session's buffer, and the
//   read-wait event is the descriptor itself. Sending is one write of a buffer
//   from AllocateSendPacket; a write the kernel refuses drops the packet, as a
//   ring would.
// - Where the kernel allows it, the descriptor carries virtio-net headers with
//   segmentation offloads (IFF_VNET_HDR, TUNSETOFFLOAD): one read brings up to
//   64 KiB of one TCP flow, which later receives hand out as MTU-sized packets
//   with complete checksums, as a ring holds many packets. Callers see plain
//   packets either way.
class LinuxWintunApi : public WintunApi {
 public:
  Result<WintunAdapter*> OpenAdapter(std::string_view name) override;
  Result<WintunAdapter*> CreateAdapter(std::string_view name,
                                       std::string_view tunnel_type) override;
  Error CloseAdapter(WintunAdapter* adapter) override;
  Result<WintunSession*> StartSession(WintunAdapter* adapter, uint32_t capacity) override;
  void EndSession(WintunSession* session) override;
  Result<ReceivedPacket> ReceivePacket(WintunSession* session) override;
  void ReleaseReceivePacket(WintunSession* session, const uint8_t* packet) override;
  ReadWaitEvent GetReadWaitEvent(WintunSession* session) override;
  Result<uint8_t*> AllocateSendPacket(WintunSession* session, uint32_t size) override;
  void SendPacket(WintunSession* session, const uint8_t* packet) override;
};

}  // namespace korvel::platform::tun

#endif  // _WIN32
