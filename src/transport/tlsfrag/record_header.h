#pragma once

#include <cstdint>

#include "base/io.h"
#include "base/result.h"

namespace korvel::tlsfrag {

inline constexpr size_t kRecordHeaderLen = 5;
inline constexpr uint16_t kMaxRecordPayloadLen = 16384;

// A view of the 5-byte header of a TLS record (content type, protocol version,
// payload length), as the record layer writes it. It refers to the caller's
// bytes, so changing the length rewrites them in place.
class tlsHandshakeRecordHeader {
 public:
  tlsHandshakeRecordHeader() = default;

  // Checks, in this order: a handshake record, a known protocol version, a payload
  // length the record layer allows.
  Error Validate() const;
  uint16_t PayloadLen() const;
  // Writes `len` when it is 1 to 16384; otherwise fails and leaves the bytes alone.
  Error SetPayloadLen(uint16_t len);

 private:
  friend Result<tlsHandshakeRecordHeader> newTLSHandshakeRecordHeader(Bytes b);
  explicit tlsHandshakeRecordHeader(uint8_t* bytes) : bytes_(bytes) {}
  uint8_t* bytes_ = nullptr;
};

// A view of the first 5 bytes of `b`.
Result<tlsHandshakeRecordHeader> newTLSHandshakeRecordHeader(Bytes b);

}  // namespace korvel::tlsfrag
