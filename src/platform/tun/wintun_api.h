#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace korvel::platform::tun {

// An adapter or session as a table hands it out. Each table derives its own kind
// and is the only one to look inside; a handle lives until CloseAdapter or
// EndSession.
class WintunAdapter {
 public:
  virtual ~WintunAdapter() = default;
};
class WintunSession {
 public:
  virtual ~WintunSession() = default;
};

#ifdef _WIN32
using ReadWaitEvent = void*;  // an event HANDLE, signalled while packets wait
#else
using ReadWaitEvent = int;  // a descriptor that polls readable while packets wait
#endif

struct ReceivedPacket {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The largest packet Wintun carries.
inline constexpr size_t kMaxPacketSize = 0xFFFF;

// ReceivePacket: the receive ring is empty (ERROR_NO_MORE_ITEMS).
extern const Error kNoMoreItems;
// AllocateSendPacket: the send ring has no room for the packet now (ERROR_BUFFER_OVERFLOW).
extern const Error kSendRingFull;

// The Wintun operations the tunnel device uses, under the library's names. On
// Windows they are wintun.dll's; on Linux a layer over /dev/net/tun gives them
// the same meaning. Failures carry the system's own error texts.
class WintunApi {
 public:
  virtual ~WintunApi() = default;

  // An existing adapter of that name, else a failure.
  virtual Result<WintunAdapter*> OpenAdapter(std::string_view name) = 0;
  // A new adapter; Wintun picks its GUID.
  virtual Result<WintunAdapter*> CreateAdapter(std::string_view name,
                                               std::string_view tunnel_type) = 0;
  // Releases the handle; an adapter that this process created is removed.
  virtual Error CloseAdapter(WintunAdapter* adapter) = 0;

  // `capacity` is the size of each ring in bytes.
  virtual Result<WintunSession*> StartSession(WintunAdapter* adapter, uint32_t capacity) = 0;
  virtual void EndSession(WintunSession* session) = 0;

  // The next received packet, kNoMoreItems when there is none yet, or another
  // failure when the adapter is going away. The packet stays valid until it is
  // released.
  virtual Result<ReceivedPacket> ReceivePacket(WintunSession* session) = 0;
  virtual void ReleaseReceivePacket(WintunSession* session, const uint8_t* packet) = 0;
  virtual ReadWaitEvent GetReadWaitEvent(WintunSession* session) = 0;

  // Room for a packet of exactly `size` bytes in the send ring, kSendRingFull, or
  // another failure. The caller fills it and hands it to SendPacket.
  virtual Result<uint8_t*> AllocateSendPacket(WintunSession* session, uint32_t size) = 0;
  virtual void SendPacket(WintunSession* session, const uint8_t* packet) = 0;
};

// wintun.dll on Windows, our layer over /dev/net/tun on Linux.
std::shared_ptr<WintunApi> SystemWintunApi();

}  // namespace korvel::platform::tun
