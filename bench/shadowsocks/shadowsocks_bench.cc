// Shadowsocks throughput beside the raw AEAD of the same cipher, and the heap
// allocations on the steady path (goal: none).
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstring>
#include <memory>
#include <vector>

#include "allocation_counter.h"
#include "transport/shadowsocks/aead.h"
#include "transport/shadowsocks/cipher.h"
#include "transport/shadowsocks/packet_listener.h"
#include "transport/shadowsocks/stream_reader.h"
#include "transport/shadowsocks/stream_writer.h"

namespace korvel::shadowsocks {
namespace {

const char* const kCiphers[] = {"chacha20-ietf-poly1305", "aes-256-gcm", "aes-192-gcm",
                                "aes-128-gcm"};
constexpr size_t kChunk = 16383;
constexpr size_t kBurst = 64 * 1024;  // what one relay write hands over
constexpr double kMiB = 1024.0 * 1024.0;

// A fixed ring between the stream's writer and reader, standing in for the
// socket pair: it copies in and out as the kernel would and never allocates.
class LoopbackPipe final : public korvel::Writer, public Reader {
 public:
  IoResult Write(ConstBytes buf) override {
    if (buf.size() > ring_.size() - size_) return {0, Error::New("pipe full")};
    for (size_t done = 0; done < buf.size();) {
      size_t at = (head_ + size_) % ring_.size();
      size_t n = std::min(buf.size() - done, ring_.size() - at);
      std::memcpy(ring_.data() + at, buf.data() + done, n);
      size_ += n;
      done += n;
    }
    return {buf.size(), Error()};
  }
  // An empty pipe reads as the end of the stream: the reader stops between chunks.
  IoResult Read(Bytes buf) override {
    if (size_ == 0) return {0, kEndOfStream};
    size_t n = std::min({buf.size(), size_, ring_.size() - head_});
    std::memcpy(buf.data(), ring_.data() + head_, n);
    head_ = (head_ + n) % ring_.size();
    size_ -= n;
    return {n, Error()};
  }

 private:
  std::vector<uint8_t> ring_ = std::vector<uint8_t>(1 << 20);
  size_t head_ = 0;
  size_t size_ = 0;
};

class Discard final : public korvel::Writer {
 public:
  IoResult Write(ConstBytes buf) override {
    benchmark::DoNotOptimize(buf.data());
    return {buf.size(), Error()};
  }
};

void reportAllocations(benchmark::State& state, bench::AllocationCount before, double mib) {
  bench::AllocationCount after = bench::Allocations();
  state.counters["allocs_per_MiB"] = static_cast<double>(after.calls - before.calls) / mib;
  state.counters["alloc_bytes_per_MiB"] = static_cast<double>(after.bytes - before.bytes) / mib;
}

// Seal and open one full chunk in place: the AEAD work a relayed byte costs.
void BM_RawAead(benchmark::State& state) {
  EncryptionKeyPtr key = *NewEncryptionKey(kCiphers[state.range(0)], "bench");
  std::vector<uint8_t> salt(key->SaltSize(), 1);
  Aead sealer = std::move(key->NewAEAD(salt)).value();
  Aead opener = std::move(key->NewAEAD(salt)).value();
  std::vector<uint8_t> buf(kChunk + Aead::kTagSize, 'x');
  Nonce seal_nonce{}, open_nonce{};
  for (auto _ : state) {
    if (sealer.Seal(seal_nonce, buf) || opener.Open(open_nonce, buf)) {
      state.SkipWithError("AEAD failed");
      break;
    }
    increment(seal_nonce);
    increment(open_nonce);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  state.SetLabel(kCiphers[state.range(0)]);
}

// The stream: Write (the ReadFrom path) into the loopback pipe, then WriteTo out
// of the reader, as the relay's two copies do.
void BM_Stream(benchmark::State& state) {
  EncryptionKeyPtr key = *NewEncryptionKey(kCiphers[state.range(0)], "bench");
  auto pipe = std::make_shared<LoopbackPipe>();
  Writer writer(pipe, key);
  std::shared_ptr<ReadConverter> reader = NewReader(pipe, key);
  std::vector<uint8_t> data(kBurst, 'x');
  Discard sink;
  // Warm up: salts, sub-keys and the pooled chunk buffer are made once per stream.
  writer.Write(data);
  reader->WriteTo(sink);

  bench::AllocationCount before = bench::Allocations();
  for (auto _ : state) {
    IoResult w = writer.Write(data);
    IoResult r = reader->WriteTo(sink);
    if (w.err || r.err || r.n != kBurst) {
      state.SkipWithError("stream failed");
      break;
    }
  }
  double mib = static_cast<double>(state.iterations()) * kBurst / kMiB;
  reportAllocations(state, before, mib);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBurst));
  state.SetLabel(kCiphers[state.range(0)]);
}

double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The two above, interleaved in every iteration and timed on this thread's CPU
// clock, so that a loaded machine slows both alike: stream_vs_raw is the
// stream's rate as a share of the raw AEAD rate over the same bytes.
void BM_StreamVsRawAead(benchmark::State& state) {
  EncryptionKeyPtr key = *NewEncryptionKey(kCiphers[state.range(0)], "bench");
  auto pipe = std::make_shared<LoopbackPipe>();
  Writer writer(pipe, key);
  std::shared_ptr<ReadConverter> reader = NewReader(pipe, key);
  std::vector<uint8_t> data(kBurst, 'x');
  Discard sink;
  writer.Write(data);
  reader->WriteTo(sink);
  std::vector<uint8_t> salt(key->SaltSize(), 1);
  Aead sealer = std::move(key->NewAEAD(salt)).value();
  Aead opener = std::move(key->NewAEAD(salt)).value();
  std::vector<uint8_t> chunk(kChunk + Aead::kTagSize, 'x');
  Nonce seal_nonce{}, open_nonce{};

  double stream_seconds = 0, raw_seconds = 0;
  size_t raw_bytes = 0;
  for (auto _ : state) {
    double t0 = threadCpuSeconds();
    writer.Write(data);
    reader->WriteTo(sink);
    double t1 = threadCpuSeconds();
    for (size_t done = 0; done < kBurst; done += kChunk) {
      sealer.Seal(seal_nonce, chunk);
      opener.Open(open_nonce, chunk);
      increment(seal_nonce);
      increment(open_nonce);
      raw_bytes += kChunk;
    }
    double t2 = threadCpuSeconds();
    stream_seconds += t1 - t0;
    raw_seconds += t2 - t1;
  }
  const double stream_rate = static_cast<double>(state.iterations() * kBurst) / stream_seconds;
  const double raw_rate = static_cast<double>(raw_bytes) / raw_seconds;
  state.counters["stream_MiB_per_s"] = stream_rate / kMiB;
  state.counters["raw_MiB_per_s"] = raw_rate / kMiB;
  state.counters["stream_vs_raw"] = stream_rate / raw_rate;
  state.SetLabel(kCiphers[state.range(0)]);
}

// Loops every datagram back to the socket it came from.
class LoopbackDatagramConn final : public transport::Conn {
 public:
  IoResult Read(Bytes buf) override {
    std::memcpy(buf.data(), packet_.data(), size_);
    return {size_, Error()};
  }
  IoResult Write(ConstBytes buf) override {
    std::memcpy(packet_.data(), buf.data(), buf.size());
    size_ = buf.size();
    return {buf.size(), Error()};
  }
  Error Close() override { return Error(); }
  transport::NetAddress LocalAddr() const override { return {}; }
  transport::NetAddress RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

 private:
  std::vector<uint8_t> packet_ = std::vector<uint8_t>(65536);
  size_t size_ = 0;
};

// One datagram out (fresh salt and sub-key) and its answer in.
void BM_Datagram(benchmark::State& state) {
  EncryptionKeyPtr key = *NewEncryptionKey(kCiphers[state.range(0)], "bench");
  PacketConn socket(std::make_shared<LoopbackDatagramConn>(), key, RandomSaltGenerator());
  const auto destination = transport::NetAddress::Ip("udp", *IpAddress::Parse("192.0.2.1"), 53);
  std::vector<uint8_t> payload(1200, 'q'), answer(2048);
  socket.WriteTo(payload, destination);
  socket.ReadFrom(answer);

  bench::AllocationCount before = bench::Allocations();
  for (auto _ : state) {
    IoResult w = socket.WriteTo(payload, destination);
    transport::PacketReadResult r = socket.ReadFrom(answer);
    if (w.err || r.err) {
      state.SkipWithError("datagram failed");
      break;
    }
  }
  bench::AllocationCount after = bench::Allocations();
  state.counters["allocs_per_datagram"] =
      static_cast<double>(after.calls - before.calls) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
  state.SetLabel(kCiphers[state.range(0)]);
}

BENCHMARK(BM_RawAead)->DenseRange(0, 3);
BENCHMARK(BM_Stream)->DenseRange(0, 3);
BENCHMARK(BM_StreamVsRawAead)->DenseRange(0, 3);
BENCHMARK(BM_Datagram)->DenseRange(0, 3);

}  // namespace
}  // namespace korvel::shadowsocks
