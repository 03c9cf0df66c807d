#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "transport/interfaces.h"

namespace korvel::network::testing {

// One direction of an in-memory stream: bounded, so a slow reader holds the
// writer back, with end-of-stream and a closed read side.
class PipeBuffer {
 public:
  explicit PipeBuffer(size_t capacity) : capacity_(capacity) {}
  IoResult Read(Bytes buf);
  IoResult Write(ConstBytes buf);
  void CloseWrite();  // the reader gets the end of the stream after the data
  void CloseRead();   // writes fail from now on
  bool WriteClosed() const;
  // Waits until the reader has taken everything written; false after `timeout`.
  bool WaitTaken(Duration timeout);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint8_t> data_;
  size_t capacity_;
  bool writeClosed_ = false;
  bool readClosed_ = false;
};

// One end of an in-memory stream pair with half-close.
class PipeConn final : public transport::StreamConn {
 public:
  PipeConn(std::shared_ptr<PipeBuffer> in, std::shared_ptr<PipeBuffer> out,
           transport::NetAddress local, transport::NetAddress remote)
      : in_(std::move(in)), out_(std::move(out)), local_(local), remote_(remote) {}
  // Like a socket: dropping the end closes it.
  ~PipeConn() override { Close(); }

  IoResult Read(Bytes buf) override { return in_->Read(buf); }
  IoResult Write(ConstBytes buf) override { return out_->Write(buf); }
  Error Close() override;
  Error CloseRead() override;
  Error CloseWrite() override;
  transport::NetAddress LocalAddr() const override { return local_; }
  transport::NetAddress RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

  // Reads until the end of the stream (or an error) and returns everything.
  std::string ReadAll();
  // Reads until `n` bytes arrived or the stream ended.
  std::string ReadAtLeast(size_t n);
  bool PeerClosedWrite() const { return in_->WriteClosed(); }
  // Waits until the other end has read everything written here.
  bool WaitTaken(Duration timeout) { return out_->WaitTaken(timeout); }

 private:
  std::shared_ptr<PipeBuffer> in_;
  std::shared_ptr<PipeBuffer> out_;
  transport::NetAddress local_;
  transport::NetAddress remote_;
};

// One end of a pipe as another conn would wrap it: every stream call goes to
// the pipe; the conns below add a direct transfer.
class ForwardingConn : public transport::StreamConn {
 public:
  explicit ForwardingConn(std::shared_ptr<PipeConn> conn) : conn_(std::move(conn)) {}

  IoResult Read(Bytes buf) override { return conn_->Read(buf); }
  IoResult Write(ConstBytes buf) override { return conn_->Write(buf); }
  Error Close() override { return conn_->Close(); }
  Error CloseRead() override { return conn_->CloseRead(); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  transport::NetAddress LocalAddr() const override { return conn_->LocalAddr(); }
  transport::NetAddress RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

 protected:
  std::shared_ptr<PipeConn> conn_;
};

// The dialled end of a pipe whose direct transfer hands what each read took to
// a writer that takes gathered writes as several pieces in one call, the way
// a transport that reads ahead passes on what it holds.
class GatheringConn final : public ForwardingConn, public WriterTo {
 public:
  using ForwardingConn::ForwardingConn;

  IoResult WriteTo(Writer& dst) override;
  // The gathered writes made so far.
  size_t Gathers() const { return gathers_; }

 private:
  std::atomic<size_t> gathers_ = 0;
};

// The dialled end of a pipe whose direct transfer reads as the Shadowsocks
// writer does: after a read that fills its 16 KiB, it also takes what the
// source has already received (ArrivedScatterReader) into three more, and
// writes them all at once.
class ScatteringConn final : public ForwardingConn, public ReaderFrom {
 public:
  using ForwardingConn::ForwardingConn;

  IoResult ReadFrom(Reader& src) override;
  // Bytes taken by reads of what had arrived.
  size_t Scattered() const { return scattered_; }

 private:
  std::atomic<size_t> scattered_ = 0;
};

// The dialled end of a pipe whose direct transfer from a source that pushes
// registers as its push sink, the way the Shadowsocks writer does: a push is
// written into the pipe on the pushing thread, or, for every `unfinishedEvery`
// push (0: none), held back for ReadFrom's own thread to write, which the
// source lets it do by returning nothing from its next Read.
class PushTakingConn final : public ForwardingConn, public ReaderFrom, private PushSink {
 public:
  PushTakingConn(std::shared_ptr<PipeConn> conn, int unfinishedEvery)
      : ForwardingConn(std::move(conn)), unfinishedEvery_(unfinishedEvery) {}

  IoResult ReadFrom(Reader& src) override;
  // Pushes taken so far, and how many of them ran on a thread other than `id`.
  int Pushes() const;
  int PushesOffThread(std::thread::id id) const;
  // Held-back pushes that ReadFrom's thread wrote.
  int FinishedByReader() const;

 private:
  Bytes PushArea() override { return Bytes(area_.data(), area_.size()); }
  bool Push(size_t n) override;

  const int unfinishedEvery_;
  std::array<uint8_t, 4096> area_{};
  std::vector<uint8_t> held_;  // handed between the threads by the source
  mutable std::mutex mu_;
  std::vector<std::thread::id> pushThreads_;
  int finishedByReader_ = 0;
};

std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> MakePipe(
    transport::NetAddress a, transport::NetAddress b, size_t capacity = 256 * 1024);

// A stream dialer that dials nothing: it records every address it is asked
// for and answers with one end of an in-memory pipe, handing the other end to
// the test as the "server"; addresses marked as refused fail.
class RecordingDialer final : public transport::StreamDialer {
 public:
  Result<transport::StreamConnPtr> DialStream(const Context& ctx,
                                              std::string_view address) override;

  void Refuse(std::string address);
  // Capacity of each direction of the pipes made from now on.
  void SetPipeCapacity(size_t capacity);
  // Connections dialled from now on are GatheringConns.
  void GatherReads();
  // Connections dialled from now on are ScatteringConns.
  void ScatterReads();
  // Connections dialled from now on are PushTakingConns.
  void TakePushes(int unfinishedEvery);
  // The dialled end of the latest connection, when it is a `Conn`.
  template <typename Conn>
  std::shared_ptr<Conn> LastDialled() const {
    std::lock_guard lock(mu_);
    return std::dynamic_pointer_cast<Conn>(lastDialled_);
  }
  // Dials wait until ReleaseDials.
  void HoldDials();
  void ReleaseDials();
  std::vector<std::string> Dialed() const;
  // The server end of the next dialled connection, in dial order.
  std::shared_ptr<PipeConn> NextServerConn(Duration timeout);
  // Every server hangs up: the server ends made so far close, whether the test
  // took them or not, and so does the server end of every later dial, so no
  // relay is left waiting on its proxy side. Held dials go ahead.
  void HangUpAll();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> dialed_;
  std::set<std::string> refused_;
  std::deque<std::shared_ptr<PipeConn>> servers_;  // not taken yet
  std::vector<std::weak_ptr<PipeConn>> made_;      // every server end
  bool hungUp_ = false;
  size_t capacity_ = 256 * 1024;
  bool held_ = false;
  bool gather_ = false;
  bool scatter_ = false;
  std::optional<int> pushUnfinishedEvery_;
  transport::StreamConnPtr lastDialled_;
};

}  // namespace korvel::network::testing
