/*
 * Reads and rewrites a record header through a pointer into the caller's buffer, which must
 * therefore outlive the view. Making a view checks the size alone; Validate judges the contents.
 */
#include "transport/tlsfrag/record_header.h"

namespace korvel::tlsfrag {
namespace {

constexpr uint8_t kHandshakeType = 22;

}  // namespace

Result<tlsHandshakeRecordHeader> newTLSHandshakeRecordHeader(Bytes b) {
  if (b.size() < kRecordHeaderLen) {
    return Error::New("HandshakeRecordHeader requires at least 5 bytes");
  }
  return tlsHandshakeRecordHeader(b.data());
}

Error tlsHandshakeRecordHeader::Validate() const {
  if (bytes_[0] != kHandshakeType) return Error::New("record type must be handshake");
  // Big-endian, so the bytes 0x03 0x01 give 0x0301, the lowest version accepted.
  const uint16_t version = static_cast<uint16_t>(bytes_[1] << 8 | bytes_[2]);
  if (version < 0x0301 || version > 0x0304) return Error::New("invalid TLS version");
  const uint16_t len = PayloadLen();
  if (len == 0 || len > kMaxRecordPayloadLen) return Error::New("record length out of range");
  return Error();
}

uint16_t tlsHandshakeRecordHeader::PayloadLen() const {
  return static_cast<uint16_t>(bytes_[3] << 8 | bytes_[4]);
}

Error tlsHandshakeRecordHeader::SetPayloadLen(uint16_t len) {
  if (len == 0 || len > kMaxRecordPayloadLen) return Error::New("record length out of range");
  // High byte first: 300 is stored as 0x01 0x2c, which PayloadLen reads back as 300.
  bytes_[3] = static_cast<uint8_t>(len >> 8);
  bytes_[4] = static_cast<uint8_t>(len);
  return Error();
}

}  // namespace korvel::tlsfrag
