#include "network/lwip/tcp_conn.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "network/lwip/lwip_address.h"
#include "network/lwip/pbuf_queue.h"
#include "network/lwip/stack_lock.h"
#include "network/lwip/staged_bytes.h"

namespace korvel::network::lwip {
namespace {

const Error kConnReset = Error::New("connection reset by peer");
const Error kConnAborted = Error::New("connection aborted");
const Error kConnTimedOut = Error::New("connection timed out");

Error fromLwipError(err_t err) {
  switch (err) {
    case ERR_RST:
      return kConnReset;
    case ERR_ABRT:
      return kConnAborted;
    case ERR_CLSD:
      return kNetClosed;
    case ERR_TIMEOUT:
      return kConnTimedOut;
    default:
      return Errorf("tcp error {}", static_cast<int>(err));
  }
}

// lwIP's length parameters are 16 bits wide.
constexpr size_t kMaxLwipChunk = 0xffff;

// Received bytes that wake a waiting reader even without PSH: one stream-copy
// buffer, well below any window the sender can be given.
constexpr size_t kReadWakeBytes = kCopyBufferSize;

}  // namespace

// Everything of one connection that lwIP's callbacks and the relay tasks share.
// All fields are guarded by the stack lock. While lwIP holds the connection
// (`pcb` set), the state keeps itself alive through `self`, because lwIP's
// callbacks reach it through a raw pointer.
class TcpConnState {
 public:
  struct tcp_pcb* pcb = nullptr;
  PbufQueue rx;
  bool rxEof = false;        // the application's FIN arrived
  bool readClosed = false;   // CloseRead
  bool writeClosed = false;  // CloseWrite: our FIN is queued
  Error err;                 // a reset or abort reported by lwIP
  StackCondition readable;
  StackCondition writable;
  std::shared_ptr<TcpConnState> self;
  TcpConnState* prev = nullptr;  // in the list of attached connections
  TcpConnState* next = nullptr;
  transport::NetAddress local;   // the application's end
  transport::NetAddress remote;  // the destination it connected to

  // Pushes (see PushSource): the sink registered by the reading thread, and
  // how far a push has got.
  PushSink* sink = nullptr;
  bool readerWaiting = false;   // Read waits for data
  bool pushing = false;         // a push is arranged or under way
  bool consumerWanted = false;  // a push left work for the reading thread
  int pushWaiters = 0;          // threads waiting for a push to end

  // Writes staged while another thread held the stack lock (see WriteGather),
  // which the next holder queues on lwIP. Staged bytes count as written, as
  // bytes in a socket's send buffer do, so they are only staged when lwIP's
  // send buffer has room for them.
  std::mutex stageMu;               // taken after the stack lock, or alone
  StagedBytes staged;               // guarded by stageMu
  bool stageOpen = true;            // guarded by stageMu; false once writing has ended
  bool stageListed = false;         // guarded by stageMu; in the list of staged connections
  bool stageStalled = false;        // staged bytes that lwIP could not take yet
  std::atomic<size_t> sendRoom{0};  // lwIP's free send buffer as of the last hold that wrote

  // Stages `pieces` unless the connection cannot take them now. No stack lock.
  static bool stage(const std::shared_ptr<TcpConnState>& s, std::span<const ConstBytes> pieces,
                    size_t total);
  // Queues staged bytes on lwIP as far as it takes them; true when none are left.
  bool drainStaged();
  // Ends staging: a writer stages nothing more, and what lwIP will not get is dropped.
  void closeStaging(bool drop);
  // Queues the staged bytes of every connection: the stack lock's posted work.
  static void drainAllStaged();
  // Waits until lwIP has taken every staged byte, or the connection has failed.
  void flushStaged(StackGuard& guard) {
    while (!drainStaged()) guard.Wait(writable);
  }
  void noteSendRoom() {
    // snd_buf itself: tcp_sndbuf clips it to 16 bits.
    sendRoom.store(pcb != nullptr ? pcb->snd_buf : 0, std::memory_order_relaxed);
  }

  void attach(struct tcp_pcb* p);
  void abort(const Error& why);
  void closeOurSide();
  // Once our FIN is out and the application's has arrived, lwIP finishes the
  // close on its own.
  void maybeFinish() {
    if (pcb != nullptr && writeClosed && rxEof) closeOurSide();
  }
  void wakeAll() {
    readable.notify_all();
    writable.notify_all();
  }
  // Instead of waking the reader: a push on the input's thread, if a sink can
  // take what has arrived now.
  bool arrangePush();
  static void runPush(const std::shared_ptr<TcpConnState>& s);
  // The acknowledgement lwIP holds back, sent once received data has been
  // passed on.
  void ackIfDelayed() {
    if (pcb != nullptr && (pcb->flags & TF_ACK_DELAY)) {
      tcp_ack_now(pcb);
      tcp_output(pcb);
    }
  }
  // Opens the receive window by what the reader has taken.
  void passedOn(size_t n) {
    if (pcb == nullptr) return;
    for (size_t left = n; left > 0;) {
      size_t chunk = std::min(left, kMaxLwipChunk);
      tcp_recved(pcb, static_cast<u16_t>(chunk));
      left -= chunk;
    }
  }
  // Why nothing more will arrive, once that is so; no error while it may.
  Error endOfReading() const {
    if (readClosed || rxEof) return kEndOfStream;
    if (err) return err;
    if (pcb == nullptr) return kNetClosed;
    return Error();
  }
  void waitForPush(StackGuard& guard) {
    ++pushWaiters;
    guard.Wait(readable);
    --pushWaiters;
  }

  static TcpConnState* attached;  // head of the list

 private:
  void detach();
  static err_t onRecv(void* arg, struct tcp_pcb* p, struct pbuf* data, err_t err);
  static err_t onSent(void* arg, struct tcp_pcb* p, u16_t len);
  static err_t onPoll(void* arg, struct tcp_pcb* p);
  static void onErr(void* arg, err_t err);
};

TcpConnState* TcpConnState::attached = nullptr;

namespace {
// The pushes of the input being processed; null outside of StackTcpConn::Pushes'
// collection. Guarded by the stack lock.
StackTcpConn::Pushes* collecting = nullptr;
}  // namespace

StackTcpConn::Pushes::Collect::Collect(Pushes& into) { collecting = &into; }
StackTcpConn::Pushes::Collect::~Collect() { collecting = nullptr; }

bool StackTcpConn::Pushes::add(std::shared_ptr<TcpConnState> state) {
  if (count_ == states_.size()) return false;
  states_[count_++] = std::move(state);
  return true;
}

StackTcpConn::Pushes::~Pushes() {
  for (size_t i = 0; i < count_; ++i) TcpConnState::runPush(states_[i]);
}

bool TcpConnState::arrangePush() {
  if (collecting == nullptr || sink == nullptr || !readerWaiting || pushing || consumerWanted ||
      rx.Bytes() > sink->PushArea().size() || !collecting->add(self)) {
    return false;
  }
  pushing = true;
  return true;
}

void TcpConnState::runPush(const std::shared_ptr<TcpConnState>& s) {
  PushSink* sink = nullptr;
  size_t n = 0;
  {
    StackGuard guard;
    if (s->sink != nullptr && !s->readClosed) {
      sink = s->sink;
      n = s->rx.CopyOut(sink->PushArea());
      if (s->pcb != nullptr && n > 0) tcp_recved(s->pcb, static_cast<u16_t>(n));
    }
    if (n == 0) {
      s->pushing = false;
      s->readable.notify_all();
      return;
    }
  }
  const bool done = sink->Push(n);
  StackGuard guard;
  s->pushing = false;
  if (!done) s->consumerWanted = true;
  if (!done || !s->rx.Empty() || s->rxEof || s->err || s->pcb == nullptr || s->pushWaiters > 0) {
    StackGuard::WakeOnRelease(s->readable, true, s);
  } else {
    s->ackIfDelayed();  // as Read does before it waits
  }
}

namespace {
// Connections with staged bytes for the next holder of the stack lock.
std::mutex stagedListMu;  // taken after a connection's stageMu, or alone
std::vector<std::shared_ptr<TcpConnState>> stagedList;
}  // namespace

bool TcpConnState::stage(const std::shared_ptr<TcpConnState>& s, std::span<const ConstBytes> pieces,
                         size_t total) {
  std::lock_guard lock(s->stageMu);
  if (!s->stageOpen || s->stageStalled ||
      s->staged.Size() + total > s->sendRoom.load(std::memory_order_relaxed) ||
      !s->staged.Append(pieces, total)) {
    return false;
  }
  if (!s->stageListed) {
    s->stageListed = true;
    std::lock_guard list(stagedListMu);
    stagedList.push_back(s);
  }
  return true;
}

void TcpConnState::drainAllStaged() {
  // Swapped with a spare that keeps its capacity: no allocation per hold.
  static std::vector<std::shared_ptr<TcpConnState>> batch;
  {
    std::lock_guard list(stagedListMu);
    batch.swap(stagedList);
  }
  for (const std::shared_ptr<TcpConnState>& s : batch) s->drainStaged();
  batch.clear();
}

bool TcpConnState::drainStaged() {
  std::lock_guard lock(stageMu);
  stageListed = false;
  bool queued = false;
  while (!staged.Empty()) {
    if (pcb == nullptr || err) {
      staged.Clear();  // lost to the reset, as a socket's unsent bytes are
      break;
    }
    ConstBytes front = staged.Front();
    size_t room = tcp_sndbuf(pcb);
    if (room == 0 || tcp_sndqueuelen(pcb) >= TCP_SND_QUEUELEN) break;
    size_t chunk = std::min({front.size(), room, kMaxLwipChunk});
    u8_t flags = TCP_WRITE_FLAG_COPY;
    if (chunk < front.size()) flags |= TCP_WRITE_FLAG_MORE;
    err_t written = tcp_write(pcb, front.data(), static_cast<u16_t>(chunk), flags);
    if (written == ERR_MEM) break;  // tried again on the next acknowledgement or poll
    if (written != ERR_OK) {
      // The connection takes no more data; the writer's next write reports why.
      staged.Clear();
      break;
    }
    staged.Consume(chunk);
    queued = true;
  }
  stageStalled = !staged.Empty();
  noteSendRoom();
  if (queued) tcp_output(pcb);
  return !stageStalled;
}

void TcpConnState::closeStaging(bool drop) {
  std::lock_guard lock(stageMu);
  stageOpen = false;
  if (drop) {
    staged.Clear();
    stageStalled = false;
  }
}

void TcpConnState::attach(struct tcp_pcb* p) {
  pcb = p;
  next = attached;
  if (attached != nullptr) attached->prev = this;
  attached = this;
  tcp_arg(p, this);
  tcp_recv(p, &TcpConnState::onRecv);
  tcp_sent(p, &TcpConnState::onSent);
  tcp_err(p, &TcpConnState::onErr);
  // A writer blocked on lwIP running out of memory (rather than on a full
  // send buffer) gets no sent event, and data that arrived without PSH below
  // the wake-up mark waits for a reader: the poll, every half second, looks
  // after both.
  tcp_poll(p, &TcpConnState::onPoll, 1);
  // Segments leave as soon as the relay hands them over, as they would from a
  // socket with TCP_NODELAY.
  tcp_nagle_disable(p);
  noteSendRoom();
}

// Unhooks the state from lwIP. The caller holds a reference, since this drops
// the one that kept the state alive for lwIP.
void TcpConnState::detach() {
  if (pcb != nullptr) {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_poll(pcb, nullptr, 0);
    pcb = nullptr;
  }
  sendRoom.store(0, std::memory_order_relaxed);
  if (prev != nullptr) prev->next = next;
  if (next != nullptr) next->prev = prev;
  if (attached == this) attached = next;
  prev = next = nullptr;
  self.reset();
}

void TcpConnState::abort(const Error& why) {
  struct tcp_pcb* p = pcb;
  closeStaging(true);
  detach();
  if (p != nullptr) tcp_abort(p);
  if (!err) err = why;
  wakeAll();
}

void TcpConnState::closeOurSide() {
  struct tcp_pcb* p = pcb;
  closeStaging(true);
  detach();
  // From here lwIP owns the connection: it sends what is queued and the FIN,
  // acknowledges the application's last segments and frees the PCB. Only if it
  // cannot even queue the FIN does the connection end with a reset.
  if (p != nullptr && tcp_close(p) != ERR_OK) tcp_abort(p);
  wakeAll();
}

err_t TcpConnState::onRecv(void* arg, struct tcp_pcb*, struct pbuf* data, err_t err) {
  auto* s = static_cast<TcpConnState*>(arg);
  if (data == nullptr) {
    std::shared_ptr<TcpConnState> keep = s->self;
    s->rxEof = true;
    s->readable.notify_all();
    s->maybeFinish();
    return ERR_OK;
  }
  if (err != ERR_OK || s->readClosed) {
    // Not acknowledged: the window shrinks, and since lwIP then sees unread
    // data, the close at the end resets the connection.
    pbuf_free(data);
    return ERR_OK;
  }
  bool push = (data->flags & PBUF_FLAG_PUSH) != 0;
  s->rx.Push(data);
  // Waking the reader costs a thread hand-off, so a bulk transfer wakes it once
  // per copy buffer's worth rather than per segment. A sender marks the end of
  // each of its writes with PSH, and that wakes the reader at once; the poll
  // callback is the safety net for a sender that never does.
  if ((push || s->rx.Bytes() >= kReadWakeBytes) && !s->arrangePush())
    StackGuard::WakeOnRelease(s->readable, false, s->self);
  return ERR_OK;
}

err_t TcpConnState::onSent(void* arg, struct tcp_pcb* p, u16_t) {
  auto* s = static_cast<TcpConnState*>(arg);
  if (s->stageStalled) s->drainStaged();
  // Wake a blocked writer only once a good share of the buffer is free again,
  // not on every acknowledgement.
  if (tcp_sndbuf(p) >= TCP_SNDLOWAT && tcp_sndqueuelen(p) < TCP_SNDQUEUELOWAT) {
    StackGuard::WakeOnRelease(s->writable, true, s->self);
  }
  s->noteSendRoom();
  return ERR_OK;
}

err_t TcpConnState::onPoll(void* arg, struct tcp_pcb*) {
  auto* s = static_cast<TcpConnState*>(arg);
  if (s->stageStalled) s->drainStaged();  // after lwIP ran out of memory
  if (!s->rx.Empty()) s->readable.notify_one();
  s->writable.notify_all();
  return ERR_OK;
}

void TcpConnState::onErr(void* arg, err_t err) {
  // lwIP has freed the PCB already.
  auto* s = static_cast<TcpConnState*>(arg);
  std::shared_ptr<TcpConnState> keep = s->self;
  s->pcb = nullptr;
  s->closeStaging(true);
  s->detach();
  if (!s->err) s->err = fromLwipError(err);
  s->wakeAll();
}

std::shared_ptr<StackTcpConn> StackTcpConn::Accept(struct tcp_pcb* pcb) {
  auto state = std::make_shared<TcpConnState>();
  state->local = NetAddressFromLwip("tcp", pcb->remote_ip, pcb->remote_port);
  state->remote = NetAddressFromLwip("tcp", pcb->local_ip, pcb->local_port);
  state->self = state;
  state->attach(pcb);
  return std::make_shared<StackTcpConn>(std::move(state));
}

void StackTcpConn::AbortAll() {
  while (TcpConnState* s = TcpConnState::attached) {
    std::shared_ptr<TcpConnState> keep = s->self;
    s->abort(kConnAborted);
  }
}

void StackTcpConn::QueueStagedWrites() { TcpConnState::drainAllStaged(); }

StackTcpConn::~StackTcpConn() {
  StackGuard guard;
  TcpConnState& s = *state_;
  s.rx.Clear();
  s.closeStaging(false);
  s.flushStaged(guard);  // written, so delivered before the close
  if (s.pcb != nullptr) s.closeOurSide();
}

IoResult StackTcpConn::Read(Bytes buf) {
  if (buf.empty()) return {0, Error()};
  StackGuard guard;
  TcpConnState& s = *state_;
  for (;;) {
    if (s.pushing) {
      s.waitForPush(guard);
      continue;
    }
    if (std::exchange(s.consumerWanted, false)) return {0, Error()};
    if (!s.rx.Empty()) {
      size_t n = s.rx.CopyOut(buf);
      s.passedOn(n);
      return {n, Error()};
    }
    if (Error end = s.endOfReading()) return {0, end};
    // All that arrived has reached the relay, and the relay has passed it on
    // before coming back for more: acknowledge it now rather than at the next
    // 250 ms timer tick, which an application that waits for the
    // acknowledgement of a small write (Nagle) would feel. Not earlier, so
    // that the acknowledgement is not in the way of the data going out; not
    // while more is queued, so a bulk sender is spared one per read.
    s.ackIfDelayed();
    s.readerWaiting = true;
    guard.Wait(s.readable);
    s.readerWaiting = false;
  }
}

IoResult StackTcpConn::ReadArrivedScatter(std::span<const Bytes> bufs) {
  StackGuard guard(std::try_to_lock);
  if (!guard.owns()) return {0, Error()};
  TcpConnState& s = *state_;
  // A push under way, or one that left work for Read, is Read's to see.
  if (s.pushing || s.consumerWanted) return {0, Error()};
  if (s.rx.Empty()) return {0, s.endOfReading()};
  size_t n = 0;
  for (Bytes buf : bufs) {
    size_t got = s.rx.CopyOut(buf);
    n += got;
    if (got < buf.size()) break;
  }
  s.passedOn(n);
  return {n, Error()};
}

void StackTcpConn::SetPushSink(PushSink* sink) {
  StackGuard guard;
  TcpConnState& s = *state_;
  while (s.pushing) s.waitForPush(guard);
  s.sink = sink;
  s.consumerWanted = false;
}

IoResult StackTcpConn::Write(ConstBytes buf) { return WriteGather(std::span(&buf, 1)); }

namespace {

IoResult writeHeld(TcpConnState& s, StackGuard& guard, std::span<const ConstBytes> pieces) {
  s.flushStaged(guard);  // bytes this writer staged earlier go first
  // PSH goes on the end of the last piece with data.
  size_t last = pieces.size();
  while (last > 0 && pieces[last - 1].empty()) --last;
  size_t done = 0;
  for (size_t i = 0; i < last; ++i) {
    const ConstBytes buf = pieces[i];
    const bool lastPiece = i + 1 == last;
    size_t offset = 0;
    while (offset < buf.size()) {
      if (s.writeClosed) return {done, kNetClosed};
      if (s.err) return {done, s.err};
      if (s.pcb == nullptr) return {done, kNetClosed};
      size_t room = tcp_sndbuf(s.pcb);
      if (room == 0 || tcp_sndqueuelen(s.pcb) >= TCP_SND_QUEUELEN) {
        tcp_output(s.pcb);
        guard.Wait(s.writable);
        continue;
      }
      size_t chunk = std::min({buf.size() - offset, room, kMaxLwipChunk});
      u8_t flags = TCP_WRITE_FLAG_COPY;
      if (!lastPiece || offset + chunk < buf.size()) flags |= TCP_WRITE_FLAG_MORE;
      err_t err = tcp_write(s.pcb, buf.data() + offset, static_cast<u16_t>(chunk), flags);
      if (err == ERR_MEM) {
        tcp_output(s.pcb);
        guard.Wait(s.writable);
        continue;
      }
      if (err != ERR_OK) return {done, fromLwipError(err)};
      offset += chunk;
      done += chunk;
    }
  }
  if (s.pcb != nullptr) tcp_output(s.pcb);
  s.noteSendRoom();
  return {done, Error()};
}

}  // namespace

IoResult StackTcpConn::WriteGather(std::span<const ConstBytes> pieces) {
  {
    StackGuard guard(std::try_to_lock);
    if (guard.owns()) return writeHeld(*state_, guard, pieces);
  }
  // Another thread holds the lock (the adapter's reader, another relay):
  // rather than sleep until it lets go, leave the bytes for it to queue, as
  // long as lwIP's send buffer has room for them.
  size_t total = 0;
  for (ConstBytes piece : pieces) total += piece.size();
  if (total > 0 && TcpConnState::stage(state_, pieces, total)) {
    StackGuard::Posted();
    return {total, Error()};
  }
  StackGuard guard;
  return writeHeld(*state_, guard, pieces);
}

Error StackTcpConn::CloseRead() {
  StackGuard guard;
  TcpConnState& s = *state_;
  if (s.readClosed) return Error();
  s.readClosed = true;
  s.rx.Clear();
  s.readable.notify_all();
  return Error();
}

Error StackTcpConn::CloseWrite() {
  StackGuard guard;
  TcpConnState& s = *state_;
  if (s.writeClosed) return Error();
  s.closeStaging(false);
  s.flushStaged(guard);  // before the FIN
  if (s.writeClosed) return Error();
  s.writeClosed = true;
  s.writable.notify_all();
  if (s.pcb == nullptr) return s.err ? s.err : Error();
  err_t err = tcp_shutdown(s.pcb, 0, 1);
  if (err != ERR_OK) {
    Error why = fromLwipError(err);
    s.abort(why);
    return why;
  }
  s.maybeFinish();
  return Error();
}

Error StackTcpConn::Close() {
  Error readErr = CloseRead();
  Error writeErr = CloseWrite();
  StackGuard guard;
  TcpConnState& s = *state_;
  if (s.pcb != nullptr) s.closeOurSide();
  return writeErr ? writeErr : readErr;
}

void StackTcpConn::Abort() {
  StackGuard guard;
  TcpConnState& s = *state_;
  s.rx.Clear();
  if (s.pcb != nullptr) s.abort(kConnAborted);
}

transport::NetAddress StackTcpConn::LocalAddr() const { return state_->local; }
transport::NetAddress StackTcpConn::RemoteAddr() const { return state_->remote; }

}  // namespace korvel::network::lwip
