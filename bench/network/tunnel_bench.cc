// Throughput of one bulk TCP flow and the packet rate of small UDP datagrams
// through the IP device, beside the same transfers straight over loopback in
// the same run. The tunnel runs on a TUN device in a network namespace of the
// benchmark's own (root only); both ends are sockets of this process, so the
// CPU time per GiB covers the application, the kernel, the stack and the server.
//
//   tunnel/WriteTo: device-to-TUN loop through WriteTo (packets handed over on
//                   the stack's thread), as the connection controller runs it
//   tunnel/Read:    device-to-TUN loop through Read (a rendezvous per packet)
//   direct:         the same transfer to the loopback server, no tunnel
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tunnel_rig.h"

namespace korvel::bench {
namespace {

constexpr size_t kBulkBytes = 256u << 20;
constexpr int kDatagrams = 200000;
constexpr size_t kDatagramSize = 64;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

enum Path { kDirect = 0, kTunnelWriteTo = 1, kTunnelRead = 2 };

double processCpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const struct timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

struct sockaddr_in addrOf(const char* ip, uint16_t port) {
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int boundSocket(int type, uint16_t* port) {
  int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = addrOf("127.0.0.1", 0);
  bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<struct sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

int connectTo(const char* ip, uint16_t port, int type) {
  int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = addrOf(ip, port);
  if (connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

size_t readToEnd(int fd) {
  std::vector<uint8_t> buf(256 * 1024);
  size_t total = 0;
  for (;;) {
    ssize_t r = read(fd, buf.data(), buf.size());
    if (r <= 0) return total;
    total += static_cast<size_t>(r);
  }
}

// Starts the path under test; the destination address for it.
const char* startPath(benchmark::State& state, TunnelRig** rig) {
  *rig = nullptr;
  if (state.range(0) == kDirect) return "127.0.0.1";
  std::string why;
  *rig = TunnelRig::Get(&why);
  if (*rig == nullptr) {
    state.SkipWithError(why.c_str());
    return nullptr;
  }
  (*rig)->Start(state.range(0) == kTunnelWriteTo ? TunnelRig::Handover::kWriteTo
                                                 : TunnelRig::Handover::kRead);
  return TunnelRig::kTarget;
}

void report(benchmark::State& state, TunnelRig* rig, double bytes, double cpu) {
  state.counters["Gbit/s"] = benchmark::Counter(bytes * 8 / 1e9, benchmark::Counter::kIsRate);
  state.counters["cpu_s/GiB"] = cpu / (bytes / kGiB);
  if (rig != nullptr) {
    state.counters["pkts/s"] = benchmark::Counter(
        static_cast<double>(rig->PacketsIn() + rig->PacketsOut()), benchmark::Counter::kIsRate);
    rig->Stop();
  }
}

// One connection per iteration: the application sends kBulkBytes, the loopback
// server reads them to the end and confirms with one byte.
void BM_TcpUpload(benchmark::State& state) {
  if (!InPrivateNetwork() && state.range(0) != kDirect) {
    state.SkipWithError("needs root");
    return;
  }
  TunnelRig* rig = nullptr;
  const char* target = startPath(state, &rig);
  if (target == nullptr) return;
  uint16_t port = 0;
  int listener = boundSocket(SOCK_STREAM, &port);
  listen(listener, 16);
  std::vector<uint8_t> chunk(256 * 1024, 0x5a);
  double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    std::thread server([&] {
      int c = accept(listener, nullptr, nullptr);
      size_t got = readToEnd(c);
      uint8_t ok = got == kBulkBytes ? 1 : 0;
      writeAll(c, &ok, 1);
      close(c);
    });
    int s = connectTo(target, port, SOCK_STREAM);
    for (size_t sent = 0; sent < kBulkBytes; sent += chunk.size()) {
      writeAll(s, chunk.data(), chunk.size());
    }
    shutdown(s, SHUT_WR);
    uint8_t ok = 0;
    if (read(s, &ok, 1) != 1 || ok != 1) state.SkipWithError("upload incomplete");
    close(s);
    server.join();
  }
  report(state, rig, static_cast<double>(kBulkBytes) * state.iterations(),
         processCpuSeconds() - cpu0);
  close(listener);
}

// One connection per iteration: the loopback server sends kBulkBytes and closes.
void BM_TcpDownload(benchmark::State& state) {
  if (!InPrivateNetwork() && state.range(0) != kDirect) {
    state.SkipWithError("needs root");
    return;
  }
  TunnelRig* rig = nullptr;
  const char* target = startPath(state, &rig);
  if (target == nullptr) return;
  uint16_t port = 0;
  int listener = boundSocket(SOCK_STREAM, &port);
  listen(listener, 16);
  std::vector<uint8_t> chunk(256 * 1024, 0xa5);
  double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    std::thread server([&] {
      int c = accept(listener, nullptr, nullptr);
      for (size_t sent = 0; sent < kBulkBytes; sent += chunk.size()) {
        if (!writeAll(c, chunk.data(), chunk.size())) break;
      }
      close(c);
    });
    int s = connectTo(target, port, SOCK_STREAM);
    if (readToEnd(s) != kBulkBytes) state.SkipWithError("download incomplete");
    close(s);
    server.join();
  }
  report(state, rig, static_cast<double>(kBulkBytes) * state.iterations(),
         processCpuSeconds() - cpu0);
  close(listener);
}

// Small datagrams as fast as the application can send them; the rate is what
// reaches the loopback receiver.
void BM_UdpSmallDatagrams(benchmark::State& state) {
  if (!InPrivateNetwork() && state.range(0) != kDirect) {
    state.SkipWithError("needs root");
    return;
  }
  TunnelRig* rig = nullptr;
  const char* target = startPath(state, &rig);
  if (target == nullptr) return;
  uint16_t port = 0;
  int receiver = boundSocket(SOCK_DGRAM, &port);
  struct timeval quiet = {0, 300 * 1000};
  setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  int rcvbuf = 8 << 20;
  setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  std::vector<uint8_t> datagram(kDatagramSize, 0x11);
  double delivered = 0;
  double seconds = 0;
  double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    std::atomic<int> received{0};
    std::chrono::steady_clock::time_point last;
    std::thread counter([&] {
      uint8_t buf[2048];
      while (recv(receiver, buf, sizeof buf, 0) > 0) {
        received.fetch_add(1, std::memory_order_relaxed);
        last = std::chrono::steady_clock::now();
      }
    });
    int s = connectTo(target, port, SOCK_DGRAM);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kDatagrams; ++i) send(s, datagram.data(), datagram.size(), 0);
    counter.join();  // ends after 300 ms without datagrams
    close(s);
    delivered += received.load();
    seconds += std::chrono::duration<double>(last - start).count();
  }
  state.counters["delivered_pkts/s"] = seconds > 0 ? delivered / seconds : 0;
  state.counters["delivered_%"] = 100.0 * delivered / (double(kDatagrams) * state.iterations());
  state.counters["cpu_s/GiB"] = (processCpuSeconds() - cpu0) / (delivered * kDatagramSize / kGiB);
  if (rig != nullptr) rig->Stop();
  close(receiver);
}

void paths(benchmark::internal::Benchmark* b) {
  b->ArgName("path")->Arg(kDirect)->Arg(kTunnelWriteTo)->Arg(kTunnelRead);
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
}

BENCHMARK(BM_TcpUpload)->Apply(paths);
BENCHMARK(BM_TcpDownload)->Apply(paths);
BENCHMARK(BM_UdpSmallDatagrams)->Apply(paths);

}  // namespace
}  // namespace korvel::bench
