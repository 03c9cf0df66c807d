// What split and tlsfrag cost once the first bytes of a stream are past them:
// bulk bytes per second through each strategy beside the bare connection, over
// loopback TCP (the whole path) and into memory (the writers alone). Each
// connection first sends a 517-byte TLS ClientHello, so the cuts are spent
// before the bulk data starts.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "configurl/default_providers.h"
#include "platform/tcp_listener.h"
#include "transport/split/split_writer.h"
#include "transport/tcp_conn.h"
#include "transport/tlsfrag/writer.h"

namespace korvel {
namespace {

constexpr size_t kBulkBytes = 32 << 20;
constexpr size_t kChunk = kCopyBufferSize;

std::string clientHello() {
  std::string record = {0x16, 0x03, 0x01, 0x02, 0x00};
  return record + std::string(512, 'h');
}

// `left` bytes of a constant pattern, filled into the caller's buffer.
class PatternSource final : public Reader {
 public:
  explicit PatternSource(size_t left) : left_(left) {}
  IoResult Read(Bytes buf) override {
    if (left_ == 0) return {0, kEndOfStream};
    const size_t n = std::min(buf.size(), left_);
    std::memset(buf.data(), 0x5a, n);
    left_ -= n;
    return {n, Error()};
  }

 private:
  size_t left_;
};

class CountingSink final : public Writer {
 public:
  IoResult Write(ConstBytes buf) override {
    bytes += buf.size();
    return {buf.size(), Error()};
  }
  size_t bytes = 0;
};

// The whole path: one connection through `dialer` to a loopback server that
// drains it; returns the seconds the bulk part took.
double bulkOverLoopback(platform::TcpListener& listener, transport::StreamDialer& dialer) {
  const std::string hello = clientHello();
  auto client = dialer.DialStream(Context::Background(), listener.LocalEndpoint().String());
  auto accepted = listener.Accept();
  if (!client || !accepted) std::abort();
  auto server = std::make_shared<transport::TCPConn>(std::move(*accepted));
  WaitGroup done;
  done.Add();
  IoResult received;
  Go([&] {
    CountingSink sink;
    received = Copy(sink, *server);
    done.Done();
  });
  IoResult first = (*client)->Write(AsBytes(hello));
  const auto start = Clock::now();
  PatternSource source(kBulkBytes);
  IoResult sent = Copy(**client, source);
  (void)(*client)->CloseWrite();
  done.Wait();
  const std::chrono::duration<double> took = Clock::now() - start;
  // tlsfrag adds the header of its second record.
  if (first.err || sent.err || received.err || received.n < hello.size() + kBulkBytes) {
    std::abort();
  }
  (void)(*client)->Close();
  (void)server->Close();
  return took.count();
}

// The three side by side, one transfer of each per iteration, so that the load of
// a shared machine falls on all of them alike. Counters: bytes per second of
// each, and each strategy's rate as a share of the bare connection's.
void BM_BulkTcpInterleaved(benchmark::State& state) {
  auto listener = platform::TcpListener::Listen("127.0.0.1:0");
  if (!listener) std::abort();
  auto providers = configurl::NewDefaultProviders();
  const char* configs[] = {"", "split:100,2*5", "tlsfrag:5"};
  std::vector<transport::StreamDialerPtr> dialers;
  for (const char* config : configs) {
    auto dialer = providers->NewStreamDialer(Context::Background(), config);
    if (!dialer) std::abort();
    dialers.push_back(*dialer);
  }
  double seconds[3] = {0, 0, 0};
  for (auto _ : state) {
    for (size_t i = 0; i < dialers.size(); ++i)
      seconds[i] += bulkOverLoopback(**listener, *dialers[i]);
  }
  const double bytes = static_cast<double>(state.iterations()) * kBulkBytes;
  state.counters["bare_Bps"] = bytes / seconds[0];
  state.counters["split_Bps"] = bytes / seconds[1];
  state.counters["tlsfrag_Bps"] = bytes / seconds[2];
  state.counters["split_vs_bare"] = seconds[0] / seconds[1];
  state.counters["tlsfrag_vs_bare"] = seconds[0] / seconds[2];
}

BENCHMARK(BM_BulkTcpInterleaved)->UseRealTime()->Unit(benchmark::kMillisecond);

// The writers alone, into memory: 32 KiB writes after the first record. With no
// buffering and no copying this runs at the speed of the bare sink.
enum class Kind { kBare, kSplit, kTlsfrag };

void bulkIntoMemory(benchmark::State& state, Kind kind) {
  auto sink = std::make_shared<CountingSink>();
  std::shared_ptr<Writer> w = sink;
  if (kind == Kind::kSplit) {
    w = split::NewWriter(sink, split::NewRepeatedSplitIterator({{1, 100}, {2, 5}}));
  } else if (kind == Kind::kTlsfrag) {
    w = *tlsfrag::NewRecordLenFuncWriter(sink, [](uint16_t) { return int64_t{5}; });
  }
  const std::string hello = clientHello();
  if (w->Write(AsBytes(hello)).err) std::abort();
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  for (auto _ : state) {
    if (w->Write(chunk).err) std::abort();
  }
  benchmark::DoNotOptimize(sink->bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_WriteBare(benchmark::State& state) { bulkIntoMemory(state, Kind::kBare); }
void BM_WriteSplit(benchmark::State& state) { bulkIntoMemory(state, Kind::kSplit); }
void BM_WriteTlsfrag(benchmark::State& state) { bulkIntoMemory(state, Kind::kTlsfrag); }

BENCHMARK(BM_WriteBare);
BENCHMARK(BM_WriteSplit);
BENCHMARK(BM_WriteTlsfrag);

}  // namespace
}  // namespace korvel
