/*
 * Provides in-memory stream connections, and a dialer that hands them out, so that stream code can
 * run without a network. A pipe is two bounded byte buffers crossed between two ends: what one end
 * writes, the other reads, and one mutex and condition variable per buffer serve its reader, its
 * writer and WaitTaken. The dialer keeps its settings, its record of addresses and the server ends
 * under a lock of its own. The wrapped client ends move data over the same pipe by gathered,
 * scattered or pushed transfers.
 */
#include "network_pipe_conn.h"

#include <algorithm>

#include "base/hostport.h"

namespace korvel::network::testing {

// Waiting data wins over both closed flags, so bytes written before CloseWrite are still delivered
// and the end of the stream comes after them.
IoResult PipeBuffer::Read(Bytes buf) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !data_.empty() || writeClosed_ || readClosed_; });
  if (data_.empty()) return {0, readClosed_ ? kNetClosed : kEndOfStream};
  size_t n = std::min(buf.size(), data_.size());
  std::copy_n(data_.begin(), n, buf.begin());
  data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
  cv_.notify_all();
  return {n, Error()};
}

// Blocks until all of `buf` has gone in, piece by piece: with a capacity of 4 and a reader that
// empties it each time, 10 bytes go in as 4, 4 and 2. If either side closes midway, the count
// tells how much went in before that.
IoResult PipeBuffer::Write(ConstBytes buf) {
  std::unique_lock lock(mu_);
  size_t done = 0;
  while (done < buf.size()) {
    cv_.wait(lock, [&] { return data_.size() < capacity_ || readClosed_ || writeClosed_; });
    if (readClosed_) return {done, Error::New("write: broken pipe")};
    if (writeClosed_) return {done, kNetClosed};
    size_t n = std::min(buf.size() - done, capacity_ - data_.size());
    data_.insert(data_.end(), buf.begin() + done, buf.begin() + done + n);
    done += n;
    cv_.notify_all();
  }
  return {done, Error()};
}

void PipeBuffer::CloseWrite() {
  std::lock_guard lock(mu_);
  writeClosed_ = true;
  cv_.notify_all();
}

// Unread bytes are dropped, so a WaitTaken in progress returns true, and a blocked writer wakes to
// fail.
void PipeBuffer::CloseRead() {
  std::lock_guard lock(mu_);
  readClosed_ = true;
  data_.clear();
  cv_.notify_all();
}

bool PipeBuffer::WaitTaken(Duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return data_.empty(); });
}

bool PipeBuffer::WriteClosed() const {
  std::lock_guard lock(mu_);
  return writeClosed_;
}

Error PipeConn::Close() {
  in_->CloseRead();
  out_->CloseWrite();
  return Error();
}
Error PipeConn::CloseRead() {
  in_->CloseRead();
  return Error();
}
Error PipeConn::CloseWrite() {
  out_->CloseWrite();
  return Error();
}

std::string PipeConn::ReadAll() { return ReadAtLeast(SIZE_MAX); }

// May return more than `n`, as each read takes up to 16384 bytes: asked for 5 with 20 waiting, it
// returns 20. Fewer than `n` means the stream ended or failed.
std::string PipeConn::ReadAtLeast(size_t n) {
  std::string out;
  uint8_t buf[16384];
  while (out.size() < n) {
    IoResult r = Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  return out;
}

std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> MakePipe(transport::NetAddress a,
                                                                         transport::NetAddress b,
                                                                         size_t capacity) {
  auto ab = std::make_shared<PipeBuffer>(capacity);
  auto ba = std::make_shared<PipeBuffer>(capacity);
  // The first end reads `ba` and writes `ab`, the second the reverse. The addresses swap too, so
  // one end's local address is the other's remote.
  return {std::make_shared<PipeConn>(ba, ab, a, b), std::make_shared<PipeConn>(ab, ba, b, a)};
}

Result<transport::StreamConnPtr> RecordingDialer::DialStream(const Context&,
                                                             std::string_view address) {
  std::unique_lock lock(mu_);
  // Recorded before the hold, so a test can see a held dial in Dialed. The wait gives up the lock,
  // so a Refuse or a new setting made meanwhile still applies to this dial.
  dialed_.emplace_back(address);
  cv_.notify_all();
  cv_.wait(lock, [&] { return !held_; });
  if (refused_.count(std::string(address))) {
    return Errorf("dial tcp {}: connect: connection refused", address);
  }
  auto local = transport::NetAddress::Ip("tcp", *IpAddress::Parse("127.0.0.1"), 40000);
  auto remote = transport::NetAddress::Domain("tcp", std::string(address));
  auto [client, server] = MakePipe(local, remote, capacity_);
  if (hungUp_) {
    server->Close();
  } else {
    // The weak pointer lets HangUpAll reach an end that the test has taken without keeping it
    // open, since dropping the last owner closes it.
    made_.push_back(server);
    servers_.push_back(server);
    cv_.notify_all();
  }
  // Gathering wins over scattering, and scattering over pushes. The last test asks whether a value
  // is set, so TakePushes(0) still selects a PushTakingConn.
  if (gather_) {
    lastDialled_ = std::make_shared<GatheringConn>(client);
  } else if (scatter_) {
    lastDialled_ = std::make_shared<ScatteringConn>(client);
  } else if (pushUnfinishedEvery_) {
    lastDialled_ = std::make_shared<PushTakingConn>(client, *pushUnfinishedEvery_);
  } else {
    lastDialled_.reset();  // a plain end is the relay's alone
    return transport::StreamConnPtr(client);
  }
  return lastDialled_;
}

void RecordingDialer::GatherReads() {
  std::lock_guard lock(mu_);
  gather_ = true;
}

void RecordingDialer::ScatterReads() {
  std::lock_guard lock(mu_);
  scatter_ = true;
}

IoResult ScatteringConn::ReadFrom(Reader& src) {
  constexpr size_t kPiece = 16383;
  auto* arrived = dynamic_cast<ArrivedScatterReader*>(&src);
  std::vector<uint8_t> buf(4 * kPiece);
  const Bytes rest[] = {Bytes(buf).subspan(kPiece, kPiece), Bytes(buf).subspan(2 * kPiece, kPiece),
                        Bytes(buf).subspan(3 * kPiece, kPiece)};
  size_t total = 0;
  for (;;) {
    IoResult r = src.Read(Bytes(buf).first(kPiece));
    size_t n = r.n;
    // The other three pieces lie right behind a full first one in `buf`, so a single write covers
    // them all: 16383 bytes and 20000 more go out as 36383.
    if (arrived != nullptr && n == kPiece && !r.err) {
      IoResult more = arrived->ReadArrivedScatter(rest);
      scattered_ += more.n;
      n += more.n;
      r.err = more.err;
    }
    if (n > 0) {
      IoResult w = conn_->Write(ConstBytes(buf.data(), n));
      total += w.n;
      if (w.err) return {total, w.err};
    }
    if (r.err) return {total, r.err.Is(kEndOfStream) ? Error() : r.err};
  }
}

void RecordingDialer::TakePushes(int unfinishedEvery) {
  std::lock_guard lock(mu_);
  pushUnfinishedEvery_ = unfinishedEvery;
}

IoResult PushTakingConn::ReadFrom(Reader& src) {
  std::vector<uint8_t> buf(32 * 1024);
  auto* source = dynamic_cast<PushSource*>(&src);
  if (source == nullptr) return CopyBuffer(*conn_, src, buf);
  // The source may call Push from here until the sink is cleared after the loop, so nothing in
  // between may return early.
  source->SetPushSink(this);
  size_t total = 0;
  Error err;
  while (!err) {
    if (!held_.empty()) {
      {
        std::lock_guard lock(mu_);
        ++finishedByReader_;  // before the peer can see the bytes
      }
      err = conn_->Write(held_).err;
      held_.clear();
      continue;
    }
    IoResult r = src.Read(buf);
    if (r.n > 0) err = conn_->Write(ConstBytes(buf.data(), r.n)).err;
    total += r.n;
    if (!err) err = r.err;
  }
  source->SetPushSink(nullptr);
  return {total, err.Is(kEndOfStream) ? Error() : err};
}

bool PushTakingConn::Push(size_t n) {
  int count;
  {
    std::lock_guard lock(mu_);
    pushThreads_.push_back(std::this_thread::get_id());
    count = static_cast<int>(pushThreads_.size());
  }
  // `count` includes this push, so with 3 the third, sixth and ninth are held back. The bytes are
  // copied because `area_` is reused by later pushes, and false leaves them to ReadFrom's loop.
  if (unfinishedEvery_ > 0 && count % unfinishedEvery_ == 0) {
    held_.assign(area_.begin(), area_.begin() + static_cast<std::ptrdiff_t>(n));
    return false;
  }
  return !conn_->Write(ConstBytes(area_.data(), n)).err;
}

int PushTakingConn::Pushes() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(pushThreads_.size());
}

int PushTakingConn::PushesOffThread(std::thread::id id) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(pushThreads_.begin(), pushThreads_.end(),
                                        [&](std::thread::id t) { return t != id; }));
}

int PushTakingConn::FinishedByReader() const {
  std::lock_guard lock(mu_);
  return finishedByReader_;
}

IoResult GatheringConn::WriteTo(Writer& dst) {
  auto* gather = dynamic_cast<GatherWriter*>(&dst);
  std::vector<uint8_t> buf(64 * 1024);
  if (gather == nullptr) return CopyBuffer(dst, *conn_, buf);
  size_t total = 0;
  for (;;) {
    IoResult r = conn_->Read(buf);
    if (r.n > 0) {
      // Three uneven pieces, one of them a single byte when there is room.
      const size_t first = r.n / 3;
      // 10 bytes split into 3, 1 and 6, and a single byte into 0, 1 and 0, so the writer meets
      // empty pieces as well.
      const size_t second = std::min<size_t>(1, r.n - first);
      const ConstBytes all(buf.data(), r.n);
      const ConstBytes pieces[] = {all.first(first), all.subspan(first, second),
                                   all.subspan(first + second)};
      IoResult w = gather->WriteGather(pieces);
      ++gathers_;
      total += w.n;
      if (w.err) return {total, w.err};
    }
    if (r.err) return {total, r.err.Is(kEndOfStream) ? Error() : r.err};
  }
}

void RecordingDialer::Refuse(std::string address) {
  std::lock_guard lock(mu_);
  refused_.insert(std::move(address));
}

void RecordingDialer::SetPipeCapacity(size_t capacity) {
  std::lock_guard lock(mu_);
  capacity_ = capacity;
}

void RecordingDialer::HoldDials() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void RecordingDialer::ReleaseDials() {
  std::lock_guard lock(mu_);
  held_ = false;
  cv_.notify_all();
}

std::vector<std::string> RecordingDialer::Dialed() const {
  std::lock_guard lock(mu_);
  return dialed_;
}

std::shared_ptr<PipeConn> RecordingDialer::NextServerConn(Duration timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !servers_.empty(); })) return nullptr;
  auto conn = servers_.front();
  servers_.pop_front();
  return conn;
}

void RecordingDialer::HangUpAll() {
  std::vector<std::shared_ptr<PipeConn>> open;
  {
    std::lock_guard lock(mu_);
    hungUp_ = true;
    held_ = false;
    cv_.notify_all();
    // The strong references in `open` keep the ends alive past the clears below, so they close
    // only after the lock is released. A dial checks `hungUp_` and adds to `made_` under one hold
    // of the lock, so it is either found here or sees the flag.
    for (const auto& made : made_) {
      if (auto conn = made.lock()) open.push_back(std::move(conn));
    }
    made_.clear();
    servers_.clear();
  }
  for (const auto& conn : open) conn->Close();
}

}  // namespace korvel::network::testing
