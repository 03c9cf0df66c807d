#pragma once

#include <cstddef>

#include "base/pool.h"

namespace korvel::shadowsocks {

// The largest payload of one stream chunk.
inline constexpr size_t kMaxPayloadSize = 16383;
// The payload length field: two bytes, with the top two bits reserved.
inline constexpr size_t kLengthFieldSize = 2;
inline constexpr uint16_t kPayloadSizeMask = 0x3FFF;
// A whole chunk of the largest payload; 16 is the tag size of every cipher we offer.
inline constexpr size_t kMaxChunkSize = kLengthFieldSize + 16 + kMaxPayloadSize + 16;

// A stream reader's read-ahead buffer: room for several whole chunks, so that
// one read of the connection takes what a bulk transfer has delivered.
inline constexpr size_t kStreamBufferSize = 64 * 1024;
static_assert(kStreamBufferSize >= kMaxChunkSize);
inline constexpr size_t kDatagramBufferSize = 16384;
// A stream writer's batch: several whole chunks that leave in one write, so
// that a bulk transfer costs one write of the connection per batch rather
// than per chunk.
inline constexpr size_t kBatchChunks = 4;
inline constexpr size_t kBatchBufferSize = kBatchChunks * kMaxChunkSize;

// Process-wide pools: one stream-pool buffer per stream reader, one
// datagram-pool buffer per datagram in flight, one batch-pool buffer per
// stream writer while it sends a batch.
Pool& StreamPool();
Pool& DatagramPool();
Pool& BatchPool();

}  // namespace korvel::shadowsocks
