#pragma once

#include <cstddef>

#include "base/pool.h"

namespace korvel::shadowsocks {

// The largest payload of one stream chunk.
inline constexpr size_t kMaxPayloadSize = 16383;
// The payload length field: two bytes, with the top two bits reserved.
inline constexpr size_t kLengthFieldSize = 2;
inline constexpr uint16_t kPayloadSizeMask = 0x3FFF;

inline constexpr size_t kStreamBufferSize = kMaxPayloadSize + 16;  // 16399
inline constexpr size_t kDatagramBufferSize = 16384;

// Process-wide pools: one stream-pool buffer per stream reader, one
// datagram-pool buffer per datagram in flight.
Pool& StreamPool();
Pool& DatagramPool();

}  // namespace korvel::shadowsocks
