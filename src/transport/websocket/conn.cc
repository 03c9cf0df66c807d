/*
 * Reads and writes client-side WebSocket frames over a stream connection and presents the payload
 * of binary messages as the data. Read parses headers out of a read buffer and hands payload on
 * across the frames of a message; each Write becomes a single masked frame. Sending a frame needs
 * wire_mu_, and pings met by the reader are only queued, so the wire is given up through
 * releaseWire, which sends a queued pong first. state_mu_ guards the errors and pong state shared
 * by both directions and the closing calls. Closing records its error before it wakes a blocked
 * call with a deadline.
 */
#include "transport/websocket/conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace korvel::websocket {

const Error kAbnormalClosure =
    Error::New("websocket: close 1006 (abnormal closure): unexpected EOF");

namespace {

const Error kNotBinary = Error::New("read message is not binary");

constexpr size_t kReadBufferSize = 16 * 1024;
// Payload masked per write on the inner connection.
constexpr size_t kWriteChunk = 32 * 1024;
// Two fixed bytes, 8 of extended length and a 4-byte mask key.
constexpr size_t kMaxHeader = 14;
// Reads smaller than this go through the read buffer rather than straight to
// the connection, so tiny reads do not cost a system call each.
constexpr size_t kDirectReadMin = 4096;
constexpr auto kCloseFrameTimeout = std::chrono::seconds(1);

// dst[i] = src[i] ^ mask[(offset + i) % 4], eight bytes at a time.
void maskCopy(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t mask[4], size_t offset) {
  // Since 8 is a multiple of the mask's 4 bytes, one rotated word fits each block. The rotation
  // matters for later chunks: a 40000-byte frame has an 8-byte header, so its first chunk is 32774
  // bytes and the second starts at mask[2].
  uint8_t rotated[8];
  for (int i = 0; i < 8; ++i) rotated[i] = mask[(offset + i) % 4];
  uint64_t wide;
  std::memcpy(&wide, rotated, 8);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t v[4];
    std::memcpy(v, src + i, 32);
    v[0] ^= wide;
    v[1] ^= wide;
    v[2] ^= wide;
    v[3] ^= wide;
    std::memcpy(dst + i, v, 32);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= wide;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ rotated[i % 8];
}

}  // namespace

webSocketConn::webSocketConn(transport::StreamConnPtr conn, std::vector<uint8_t> buffered)
    : conn_(std::move(conn)),
      rbuf_(std::max(kReadBufferSize, buffered.size())),
      wbuf_(kMaxHeader + kWriteChunk) {
  // These bytes come before anything the connection still delivers, so they have to be parsed
  // first; the buffer was sized to hold them all.
  std::copy(buffered.begin(), buffered.end(), rbuf_.begin());
  rend_ = buffered.size();
}

// ---- reading ----

Error webSocketConn::stickyReadErr() const {
  std::lock_guard lock(state_mu_);
  return read_err_ ? read_err_ : failed_;
}

Error webSocketConn::readError(const Error& err, bool mid_message) {
  {
    // A recorded error wins, so a Read woken by CloseRead's deadline reports kNetClosed and not a
    // timeout.
    std::lock_guard lock(state_mu_);
    if (read_err_) return read_err_;
  }
  if (!Is(err, kEndOfStream)) return err;
  if (mid_message) return kAbnormalClosure;
  return Error::Join({kNetClosed, kAbnormalClosure}, " ");
}

Error webSocketConn::protocolError(std::string_view what) {
  // Kept for later Reads, because the frame boundaries after a violation are unknown.
  failed_ = Errorf("websocket: {}", what);
  return failed_;
}

// Makes at least `want` unread bytes contiguous from rstart_, reading ahead when more is
// available. `want` must fit the buffer; the largest request made here is a control payload of
// 125. Unread bytes may move, so pointers into rbuf_ have to be taken after the call.
Error webSocketConn::fill(size_t want) {
  if (rend_ - rstart_ >= want) return Error();
  if (rstart_ == rend_) {
    rstart_ = rend_ = 0;
  } else if (rbuf_.size() - rstart_ < want) {
    // With 1 unread byte at the very end of the buffer and 2 wanted, that byte moves to the front
    // and the next read lands behind it.
    std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
    rend_ -= rstart_;
    rstart_ = 0;
  }
  while (rend_ - rstart_ < want) {
    IoResult r = conn_->Read(Bytes(rbuf_.data() + rend_, rbuf_.size() - rend_));
    rend_ += r.n;
    // Bytes that arrive together with an error are kept; the error counts only when a read brings
    // nothing.
    if (r.n == 0 && r.err) return r.err;
  }
  return Error();
}

Error webSocketConn::handleControl(uint8_t opcode, size_t len) {
  const uint8_t* payload = rbuf_.data() + rstart_;
  rstart_ += len;
  switch (opcode) {
    // A newer ping replaces an unanswered one, which the protocol allows. The wire is tried, not
    // waited for: a writer may be blocked until the peer's data is read, and a waiting reader
    // would then stall both.
    case kPing: {
      {
        std::lock_guard lock(state_mu_);
        std::memcpy(pong_payload_.data(), payload, len);
        pong_len_ = len;
        pong_pending_ = true;
      }
      // A writer holding the wire sends the pong when it lets go.
      if (wire_mu_.try_lock()) releaseWire();
      return Error();
    }
    case kPong:
      return Error();
    default: {  // close
      if (len == 1) return protocolError("invalid close frame");
      // The peer's close frame only ends reading; writing goes on until CloseWrite.
      std::lock_guard lock(state_mu_);
      // An earlier CloseRead keeps its own error.
      if (!read_err_) read_err_ = kEndOfStream;
      return read_err_;
    }
  }
}

// Consumes headers until a data frame begins, handling control frames on the way, since they may
// stand between the fragments of a message. On success the payload starts at rstart_ and
// frame_left_ holds its length.
Error webSocketConn::nextDataFrame(bool continuation) {
  for (;;) {
    if (Error err = fill(2)) return readError(err, continuation);
    const uint8_t b0 = rbuf_[rstart_], b1 = rbuf_[rstart_ + 1];
    const bool fin = b0 & 0x80;
    const uint8_t opcode = b0 & 0x0F;
    const size_t len7 = b1 & 0x7F;
    // For example, a length field of 127 without a mask makes 2 + 8 = 10 bytes.
    const size_t header = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
    if (b0 & 0x70) return protocolError("unexpected reserved bits");
    if (b1 & 0x80) return protocolError("masked frame from server");
    if (Error err = fill(header)) return readError(err, true);
    uint64_t len = len7;
    const uint8_t* ext = rbuf_.data() + rstart_ + 2;
    if (len7 == 126) {
      len = (uint64_t{ext[0]} << 8) | ext[1];
    } else if (len7 == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | ext[i];
      if (len >> 63) return protocolError("invalid frame length");
    }
    rstart_ += header;

    if (opcode >= 0x8) {
      if (opcode != kClose && opcode != kPing && opcode != kPong) {
        return protocolError(fmt::format("unknown opcode {}", opcode));
      }
      // The 125 limit is also what makes a ping's payload fit pong_payload_.
      if (!fin || len > 125) return protocolError("invalid control frame");
      if (Error err = fill(len)) return readError(err, true);
      if (Error err = handleControl(opcode, len)) return err;
      continue;
    }
    if (opcode != kContinuation && opcode != kText && opcode != kBinary) {
      return protocolError(fmt::format("unknown opcode {}", opcode));
    }
    if (continuation != (opcode == kContinuation)) {
      return protocolError(continuation ? "data frame inside a fragmented message"
                                        : "continuation frame outside a message");
    }
    if (!continuation) {
      in_message_ = true;
      message_text_ = opcode == kText;
    }
    frame_left_ = len;
    frame_fin_ = fin;
    return Error();
  }
}

IoResult webSocketConn::readPayload(Bytes buf) {
  // Frames may be empty, so this steps over them until there is payload or the final frame is used
  // up; the latter is reported as 0 bytes without an error.
  while (frame_left_ == 0) {
    if (frame_fin_) {
      in_message_ = false;
      return {};
    }
    if (Error err = nextDataFrame(true)) return {0, err};
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), frame_left_));
  if (want == 0) return {};
  if (rstart_ == rend_ && want < kDirectReadMin) {
    if (Error err = fill(1)) return {0, readError(err, true)};
  }
  size_t got;
  if (rstart_ < rend_) {
    got = std::min(want, rend_ - rstart_);
    std::memcpy(buf.data(), rbuf_.data() + rstart_, got);
    rstart_ += got;
  } else {
    // Limited to this frame's remaining bytes, so the next frame's header does not end up in the
    // caller's buffer.
    IoResult r = conn_->Read(buf.first(want));
    if (r.n == 0 && r.err) return {0, readError(r.err, true)};
    got = r.n;
  }
  frame_left_ -= got;
  if (frame_left_ == 0 && frame_fin_) in_message_ = false;
  return {got, Error()};
}

Error webSocketConn::skipMessage() {
  while (in_message_) {
    if (frame_left_ == 0) {
      if (frame_fin_) {
        in_message_ = false;
        break;
      }
      if (Error err = nextDataFrame(true)) return err;
      continue;
    }
    if (Error err = fill(1)) return readError(err, true);
    size_t n = static_cast<size_t>(std::min<uint64_t>(frame_left_, rend_ - rstart_));
    rstart_ += n;
    frame_left_ -= n;
  }
  return Error();
}

IoResult webSocketConn::Read(Bytes buf) {
  std::lock_guard lock(read_mu_);
  if (Error err = stickyReadErr()) return {0, err};
  bool fresh = false;
  for (;;) {
    if (in_message_ && message_text_) {
      if (Error err = skipMessage()) return {0, err};
    }
    if (!in_message_) {
      if (Error err = nextDataFrame(false)) return {0, err};
      // The message stays open, so the next Read skips its payload and carries on with the
      // following message.
      if (message_text_) return {0, kNotBinary};
      // Tells a message begun in this call from one left over: if "abc" was returned earlier and
      // an empty final frame follows, the loop goes on to the next message and does not return 0
      // bytes.
      fresh = true;
    }
    IoResult r = readPayload(buf);
    {
      std::lock_guard state(state_mu_);
      if (read_err_) return {r.n, read_err_};
    }
    // A message that ended with nothing left for this call hands over to the
    // next one; an empty message is a read of 0 bytes.
    if (r.err || r.n > 0 || fresh || buf.empty()) return r;
  }
}

// ---- writing ----

Error webSocketConn::writeFrame(uint8_t opcode, ConstBytes payload) {
  // The caller holds wire_mu_, which keeps wbuf_ and the mask keys to one frame at a time.
  uint8_t* out = wbuf_.data();
  size_t header = 0;
  out[header++] = 0x80 | opcode;
  const size_t len = payload.size();
  // A payload of 300 bytes is announced as 126 followed by 01 2C. The 0x80 in the length byte
  // marks the frame as masked, as a client's frames must be.
  if (len < 126) {
    out[header++] = 0x80 | static_cast<uint8_t>(len);
  } else if (len <= 0xFFFF) {
    out[header++] = 0x80 | 126;
    out[header++] = static_cast<uint8_t>(len >> 8);
    out[header++] = static_cast<uint8_t>(len);
  } else {
    out[header++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) {
      out[header++] = static_cast<uint8_t>(uint64_t{len} >> shift);
    }
  }
  // Mask keys come from the strong generator, fetched for many frames at once.
  if (mask_keys_used_ == mask_keys_.size()) {
    if (RAND_bytes(mask_keys_.data(), static_cast<int>(mask_keys_.size())) != 1) {
      return Error::New("websocket: no random mask key");
    }
    mask_keys_used_ = 0;
  }
  const uint8_t* mask = mask_keys_.data() + mask_keys_used_;
  mask_keys_used_ += 4;
  std::memcpy(out + header, mask, 4);
  header += 4;

  size_t done = 0;
  size_t start = header;
  // Runs once even for an empty payload, so that the header is sent. The first chunk shares the
  // buffer with the header; later ones fill it from the start.
  do {
    const size_t chunk = std::min(len - done, wbuf_.size() - start);
    maskCopy(out + start, payload.data() + done, chunk, mask, done);
    IoResult r = WriteAll(*conn_, ConstBytes(out, start + chunk));
    if (r.err) {
      // When nothing was sent, the error is returned but not kept, so a later Write may try again.
      if (r.n > 0 || done > 0) {
        // Part of a frame went out: nothing after it could be read as frames.
        std::lock_guard lock(state_mu_);
        if (!write_err_) write_err_ = r.err;
      }
      return r.err;
    }
    done += chunk;
    start = 0;
  } while (done < len);
  return Error();
}

// Entered with wire_mu_ held and left with it released. The check for a pending pong and the
// unlock happen under state_mu_, where the reader also queues pongs, so a pong queued while the
// wire was taken is seen before the unlock. Once a close frame is marked as sent, a pending pong
// is dropped.
void webSocketConn::releaseWire() {
  for (;;) {
    std::array<uint8_t, 125> payload;
    size_t len;
    {
      std::lock_guard lock(state_mu_);
      if (!pong_pending_ || close_sent_) {
        pong_pending_ = false;
        wire_mu_.unlock();
        return;
      }
      // Copied out so that state_mu_ is free during the network write and the reader can queue
      // another.
      payload = pong_payload_;
      len = pong_len_;
      pong_pending_ = false;
    }
    // A failed pong shows up on the next Write.
    writeFrame(kPong, ConstBytes(payload.data(), len));
  }
}

IoResult webSocketConn::Write(ConstBytes buf) {
  std::lock_guard lock(write_mu_);
  {
    std::lock_guard state(state_mu_);
    if (write_err_) return {0, write_err_};
  }
  wire_mu_.lock();
  Error err;
  {
    std::lock_guard state(state_mu_);
    err = write_err_;  // CloseWrite may have sent the close frame meanwhile
  }
  if (!err) err = writeFrame(kBinary, buf);
  releaseWire();
  if (err) {
    std::lock_guard state(state_mu_);
    // When CloseWrite cut this call short, its kNetClosed is reported in place of the timeout. The
    // count is 0 even if part of the frame left.
    return {0, write_err_ ? write_err_ : err};
  }
  return {buf.size(), Error()};
}

// ---- closing and deadlines ----

Error webSocketConn::CloseRead() {
  {
    std::lock_guard lock(state_mu_);
    read_err_ = kNetClosed;
  }
  // Set after read_err_, so a Read woken by it finds the reason recorded.
  conn_->SetReadDeadline(Clock::now());
  return Error();
}

Error webSocketConn::CloseWrite() {
  // Status 1000, normal closure, high byte first: 3 * 256 + 232.
  static constexpr uint8_t kNormalClosure[] = {0x03, 0xE8};
  // A Write stuck on the connection may hold the wire; after the timeout the close frame is given
  // up and the deadline below ends that Write.
  if (wire_mu_.try_lock_for(kCloseFrameTimeout)) {
    bool send;
    {
      // Marked before sending, so a repeated CloseWrite sends no second frame and a Write waiting
      // for the wire finds write_err_ set.
      std::lock_guard lock(state_mu_);
      send = !close_sent_;
      close_sent_ = true;
      write_err_ = kNetClosed;
    }
    if (send) {
      conn_->SetWriteDeadline(Clock::now() + kCloseFrameTimeout);
      writeFrame(kClose, kNormalClosure);  // a failure is of no consequence
    }
    releaseWire();
  }
  {
    std::lock_guard lock(state_mu_);
    write_err_ = kNetClosed;
  }
  // Wakes a Write blocked on the connection.
  conn_->SetWriteDeadline(Clock::now());
  return Error();
}

Error webSocketConn::Close() {
  // The close frame has to go out before the connection is closed. With a stuck peer this can wait
  // about a second for the wire and another for the frame.
  CloseRead();
  CloseWrite();
  return conn_->Close();
}

Error webSocketConn::SetWriteDeadline(TimePoint t) {
  conn_->SetWriteDeadline(t);
  return Error();
}

Error webSocketConn::SetDeadline(TimePoint t) {
  SetWriteDeadline(t);
  return SetReadDeadline(t);
}

}  // namespace korvel::websocket
