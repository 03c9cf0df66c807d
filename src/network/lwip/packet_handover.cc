#include "network/lwip/packet_handover.h"

#include <algorithm>
#include <cstring>

namespace korvel::network::lwip {

IoResult PacketHandover::Offer(ConstBytes packet) {
  if (packet.empty()) return {0, Error()};
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return {0, kDeviceClosed};
    if (writer_ != nullptr) {
      // The stack lock serialises offers, so no other packet is in flight. The
      // write runs outside our lock so that Close is never held up by it;
      // WriteTo does not return while `writing_` is set.
      WriteSession* session = writer_;
      writing_ = true;
      lock.unlock();
      IoResult w = session->dst->Write(packet);
      lock.lock();
      writing_ = false;
      session->total += w.n;
      if (w.err && !closed_) {
        session->err = w.err;
        session->failed = true;
        writer_ = nullptr;
      }
      // WriteTo sleeps until it fails or the hand-over closes; waking it for
      // every packet would cost a thread switch per packet.
      if (session->failed || closed_) readers_.notify_all();
      return {w.n, Error()};
    }
    if (reader_ != nullptr) {
      size_t n = std::min(reader_->buf.size(), packet.size());
      std::memcpy(reader_->buf.data(), packet.data(), n);
      reader_->n = n;
      reader_->done = true;
      reader_ = nullptr;
      readers_.notify_all();
      return {n, Error()};
    }
    offers_.wait(lock);
  }
}

IoResult PacketHandover::Read(Bytes buf) {
  std::unique_lock lock(mu_);
  readers_.wait(lock, [&] { return closed_ || (reader_ == nullptr && writer_ == nullptr); });
  if (closed_) return {0, kEndOfStream};
  ReadSession session{buf};
  reader_ = &session;
  offers_.notify_one();
  readers_.wait(lock, [&] { return closed_ || session.done; });
  if (reader_ == &session) reader_ = nullptr;
  readers_.notify_all();  // the next reader may take its turn
  if (!session.done) return {0, kEndOfStream};
  return {session.n, Error()};
}

IoResult PacketHandover::WriteTo(Writer& dst) {
  std::unique_lock lock(mu_);
  readers_.wait(lock, [&] { return closed_ || (writer_ == nullptr && reader_ == nullptr); });
  if (closed_) return {0, Error()};
  WriteSession session{&dst, 0, Error(), false};
  writer_ = &session;
  offers_.notify_one();
  readers_.wait(lock, [&] { return (closed_ && !writing_) || session.failed; });
  if (writer_ == &session) writer_ = nullptr;
  readers_.notify_all();  // another reader may take over
  return {session.total, session.failed ? session.err : Error()};
}

void PacketHandover::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  offers_.notify_all();
  readers_.notify_all();
}

}  // namespace korvel::network::lwip
