#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "transport/interfaces.h"

namespace korvel::websocket {

// "websocket: close 1006 (abnormal closure): unexpected EOF": the stream under a
// WebSocket ended without a close frame.
extern const Error kAbnormalClosure;

// One WebSocket connection as a StreamConn (stream form) or a datagram Conn
// (packet form): every Write is one binary message; a Read returns bytes of one
// binary message only, continuing the same message on the next Read when the
// buffer was too small. Pings are answered, the peer's close frame ends reading
// (without a close frame sent back), CloseWrite sends a close frame with status
// 1000 and ends writing, CloseRead ends reading. One Read and one Write may run
// at the same time; the close calls never wait for them. See README.md.
class webSocketConn final : public transport::StreamConn {
 public:
  // `conn` has completed the opening handshake; `buffered` holds bytes that
  // already followed it.
  webSocketConn(transport::StreamConnPtr conn, std::vector<uint8_t> buffered);

  IoResult Read(Bytes buf) override;
  IoResult Write(ConstBytes buf) override;
  Error CloseRead() override;
  Error CloseWrite() override;
  Error Close() override;
  transport::NetAddress LocalAddr() const override { return conn_->LocalAddr(); }
  transport::NetAddress RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override;

 private:
  enum Opcode : uint8_t {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA,
  };

  // Reading (under read_mu_).
  Error fill(size_t want);                 // at least `want` bytes buffered
  Error nextDataFrame(bool continuation);  // next data frame header; control frames handled
  Error skipMessage();                     // discards the rest of the current message
  IoResult readPayload(Bytes buf);         // within the current message
  Error handleControl(uint8_t opcode, size_t len);
  Error readError(const Error& err, bool mid_message);
  Error protocolError(std::string_view what);
  Error stickyReadErr() const;

  // Writing.
  Error writeFrame(uint8_t opcode, ConstBytes payload);  // holds wire_mu_
  void releaseWire();  // sends a queued pong, then unlocks wire_mu_

  transport::StreamConnPtr conn_;

  std::mutex read_mu_;
  std::vector<uint8_t> rbuf_;
  size_t rstart_ = 0, rend_ = 0;
  bool in_message_ = false;  // a data message has started and not ended
  bool message_text_ = false;
  uint64_t frame_left_ = 0;  // payload bytes of the current data frame not yet read
  bool frame_fin_ = true;
  Error failed_;  // the stream is out of step after this

  std::mutex write_mu_;                   // held for the whole of each Write
  std::timed_mutex wire_mu_;              // whoever holds it writes frames to conn_
  std::vector<uint8_t> wbuf_;             // guarded by wire_mu_, as are the two below
  std::array<uint8_t, 256> mask_keys_{};  // random bytes for the next 64 frames
  size_t mask_keys_used_ = mask_keys_.size();

  // Set without the locks above (a blocked call holds them).
  mutable std::mutex state_mu_;
  Error read_err_;
  Error write_err_;
  bool close_sent_ = false;
  bool pong_pending_ = false;
  std::array<uint8_t, 125> pong_payload_{};
  size_t pong_len_ = 0;
};

}  // namespace korvel::websocket
