#pragma once

#include <cstddef>

#include "base/pool.h"

namespace korvel::shadowsocks {

// The largest payload of one stream chunk.
inline constexpr size_t kMaxPayloadSize = 16383;
// The payload length field: two bytes, with the top two bits reserved.
inline constexpr size_t kLengthFieldSize = 2;
inline constexpr uint16_t kPayloadSizeMask = 0x3FFF;

// A stream reader's read-ahead buffer: room for several whole chunks, so that
// one read of the connection takes what a bulk transfer has delivered.
inline constexpr size_t kStreamBufferSize = 64 * 1024;
static_assert(kStreamBufferSize >= kLengthFieldSize + 16 + kMaxPayloadSize + 16);
inline constexpr size_t kDatagramBufferSize = 16384;

// Process-wide pools: one stream-pool buffer per stream reader, one
// datagram-pool buffer per datagram in flight.
Pool& StreamPool();
Pool& DatagramPool();

}  // namespace korvel::shadowsocks
