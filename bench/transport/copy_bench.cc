// Stream copy over a loopback TCP pair, with and without WrapConn on both ends,
// to show what the adaptor costs on the relay path.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/task.h"
#include "platform/tcp_listener.h"
#include "transport/direct.h"
#include "transport/tcp_conn.h"
#include "transport/wrap_conn.h"

namespace korvel::transport {
namespace {

// 64 << 20 is 67,108,864 bytes, so the connection setup inside each timed iteration is spread over
// 64 MiB of copying.
constexpr size_t kBytesPerIteration = 64 << 20;

// Yields `total` bytes from one reused buffer, then the end of the stream.
class RepeatReader final : public Reader {
 public:
  explicit RepeatReader(size_t total) : left_(total), chunk_(kCopyBufferSize, 0x5a) {}
  IoResult Read(Bytes buf) override {
    // The end of the stream comes on a call of its own with zero bytes; the read that delivers the
    // last bytes still returns no error.
    if (left_ == 0) return {0, kEndOfStream};
    // Taking the smallest of the three keeps the copy inside both buffers and cuts the last read
    // short, so the sum of all reads is exactly `total`.
    size_t n = std::min({buf.size(), left_, chunk_.size()});
    std::copy_n(chunk_.data(), n, buf.data());
    left_ -= n;
    return {n, Error()};
  }

 private:
  size_t left_;
  std::vector<uint8_t> chunk_;
};

class Discard final : public Writer {
 public:
  IoResult Write(ConstBytes buf) override { return {buf.size(), Error()}; }
};

struct Pair {
  StreamConnPtr client;
  StreamConnPtr server;
};

// Dialing and accepting can run one after the other on one thread, because the kernel completes
// the handshake for a listening socket before Accept is called.
Pair connect(platform::TcpListener& listener) {
  auto client = TCPDialer().DialStream(Context::Background(), listener.LocalEndpoint().String());
  auto server = listener.Accept();
  if (!client || !server) std::abort();
  return {*client, std::make_shared<TCPConn>(std::move(*server))};
}

StreamConnPtr wrapped(const StreamConnPtr& conn) { return WrapConn(conn, conn, conn); }

void copyOverLoopback(benchmark::State& state, bool wrap) {
  auto listener = platform::TcpListener::Listen("127.0.0.1:0");
  if (!listener) std::abort();
  for (auto _ : state) {
    Pair pair = connect(**listener);
    StreamConnPtr sender = wrap ? wrapped(pair.client) : pair.client;
    StreamConnPtr receiver = wrap ? wrapped(pair.server) : pair.server;
    WaitGroup done;
    done.Add();
    IoResult received;
    // The task writes to `received` and `done` by reference, so the iteration must not end before
    // done.Wait() returns.
    Go([&] {
      Discard sink;
      received = Copy(sink, *receiver);
      done.Done();
    });
    RepeatReader source(kBytesPerIteration);
    IoResult sent = Copy(*sender, source);
    (void)sender->CloseWrite();
    // The receiving Copy finishes only at the end of the stream, which CloseWrite provides;
    // waiting before it would hang. `received` may be read only after this wait.
    done.Wait();
    if (sent.err || received.err || received.n != kBytesPerIteration) std::abort();
    (void)pair.client->Close();
    (void)pair.server->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
}

void BM_CopyTcpDirect(benchmark::State& state) { copyOverLoopback(state, false); }
void BM_CopyTcpThroughWrapConn(benchmark::State& state) { copyOverLoopback(state, true); }

BENCHMARK(BM_CopyTcpDirect)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyTcpThroughWrapConn)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::transport
