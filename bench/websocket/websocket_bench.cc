// Bulk bytes over loopback through our WebSocket connection against the bare
// stream underneath it (the same TCPConn kind), interleaved in every iteration,
// and the heap allocations of the WebSocket steady path (goal: none).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../shadowsocks/allocation_counter.h"
#include "../tls/side_by_side.h"
#include "base/base64.h"
#include "transport/direct.h"
#include "transport/endpoints.h"
#include "transport/websocket/endpoint.h"

namespace korvel::websocket {
namespace {

// 16 MiB is exactly 512 messages of kMessage bytes. Keep it a multiple, because both ends move
// payload in whole messages.
constexpr size_t kTransfer = 16 << 20;
constexpr size_t kMessage = 32 * 1024;  // one relay write: one message
constexpr double kMiB = 1024.0 * 1024.0;

// recv may return fewer bytes than asked, so this loops until all n have arrived. It gives false
// on an error or when the peer closes first.
bool recvAll(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t r = recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool sendAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the whole benchmark process.
    ssize_t r = send(fd, b, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Serves both kinds of client on loopback. A WebSocket client (its first bytes
// are "GET ") gets the 101 answer and then speaks frames; a bare client speaks
// raw bytes. Requests are 'D' or 'U' and an 8-byte size: the server sends (D)
// or swallows (U, then acknowledges with one byte) that many payload bytes.
class BenchServer {
 public:
  BenchServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 16);
    // The address was bound with port 0, so the kernel picked a free port, and getsockname reads
    // it back for Address().
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      std::vector<std::thread> conns;
      for (;;) {
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) break;
        conns.emplace_back([fd] {
          serve(fd);
          close(fd);
        });
      }
      // Each connection thread runs until its client closes or fails, so clients must be closed
      // before the server is destroyed.
      for (auto& t : conns) t.join();
    });
  }
  ~BenchServer() {
    // The shutdown wakes the acceptor blocked in accept, whose failure ends its loop; only then
    // can the join below return.
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    acceptor_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static bool upgrade(int fd) {
    std::string request;
    char c;
    // Reading one byte at a time stops exactly after the blank line, so no byte of a following
    // frame is taken from the socket before serve reads it.
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (recv(fd, &c, 1, 0) != 1) return false;
      request += c;
    }
    size_t at = request.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return false;
    // 19 is the length of "Sec-WebSocket-Key: ", so this takes the value up to the end of its
    // line.
    std::string key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        Base64StdEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)) +
        "\r\n\r\n";
    return sendAll(fd, answer.data(), answer.size());
  }

  static void serve(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char first[4];
    // MSG_PEEK leaves the four bytes in the socket, so upgrade or the first request read sees them
    // again. A bare request starts with 'D' or 'U' and can't match "GET ".
    if (recv(fd, first, 4, MSG_PEEK | MSG_WAITALL) != 4) return;
    const bool ws = std::memcmp(first, "GET ", 4) == 0;
    if (ws && !upgrade(fd)) return;
    // The first four bytes hold the frame header; bare connections send from offset 4 and so share
    // the same payload.
    std::vector<uint8_t> buf(4 + kMessage, 'b');
    buf[0] = 0x82;  // one final binary frame of kMessage bytes, unmasked
    buf[1] = 126;
    // The value 126 announces a 16-bit big-endian length: 32768 is 0x8000, so these bytes are 0x80
    // and 0x00.
    buf[2] = kMessage >> 8;
    buf[3] = kMessage & 0xFF;
    for (;;) {
      uint8_t request[15];  // a masked frame of 9 bytes, or the 9 bytes bare
      if (!recvAll(fd, request, ws ? 15 : 9)) return;
      uint8_t* body = request;
      if (ws) {
        // Two header bytes and the four-byte mask come before the payload, which is unmasked in
        // place by XOR with the mask repeated every four bytes.
        body = request + 6;
        for (int i = 0; i < 9; ++i) body[i] ^= request[2 + i % 4];
      }
      uint64_t size;
      std::memcpy(&size, body + 1, 8);
      if (body[0] == 'D') {
        // This sends whole messages only, so `size` must be a multiple of kMessage or the client
        // gets more than it asked for.
        for (uint64_t done = 0; done < size; done += kMessage) {
          if (!sendAll(fd, ws ? buf.data() : buf.data() + 4, ws ? buf.size() : kMessage)) return;
        }
      } else {
        // Each client frame of kMessage bytes carries 8 more: two header bytes, a 16-bit length
        // and a four-byte mask. For 16 MiB that is 512 * 32776 = 16781312 bytes, and it holds only
        // if each client write becomes one frame.
        uint64_t wire = ws ? size / kMessage * (kMessage + 8) : size;
        for (uint64_t done = 0; done < wire;) {
          // Payload is dropped without parsing or unmasking. It lands after the first four bytes
          // so the prepared frame header survives for later downloads, and the limit keeps the
          // next request unread.
          ssize_t n = recv(fd, buf.data() + 4, std::min<uint64_t>(kMessage, wire - done), 0);
          if (n <= 0) return;
          done += static_cast<uint64_t>(n);
        }
        const uint8_t ack[] = {0x82, 1, 'k'};
        if (!sendAll(fd, ws ? ack : ack + 2, ws ? 3 : 1)) return;
      }
    }
  }

  int listen_fd_;
  uint16_t port_;
  std::thread acceptor_;
};

bool transfer(transport::StreamConn& conn, char mode, size_t size, std::vector<uint8_t>& buf) {
  uint8_t request[9];
  request[0] = static_cast<uint8_t>(mode);
  uint64_t wire = size;
  std::memcpy(request + 1, &wire, 8);
  if (conn.Write(ConstBytes(request, 9)).err) return false;
  if (mode == 'D') {
    for (size_t done = 0; done < size;) {
      IoResult r = conn.Read(buf);
      if (r.err) return false;
      done += r.n;
    }
    return true;
  }
  // Every write is a full kMessage, so `buf` must hold at least that many bytes and `size` must be
  // a multiple of it.
  for (size_t done = 0; done < size; done += kMessage) {
    if (conn.Write(ConstBytes(buf.data(), kMessage)).err) return false;
  }
  // Waiting for the acknowledgement makes the upload time include the server's reading, not just
  // the filling of socket buffers.
  return conn.Read(Bytes(buf.data(), 1)).n == 1;
}

// range(0): 0 = download (Read path), 1 = upload (Write path).
void BM_WebSocketVsBareStream(benchmark::State& state) {
  const char mode = state.range(0) == 0 ? 'D' : 'U';
  BenchServer server;
  auto tcp = std::make_shared<transport::TCPDialer>();
  auto endpoint =
      NewStreamEndpoint("ws://" + server.Address() + "/bench",
                        std::make_shared<transport::StreamDialerEndpoint>(tcp, server.Address()));
  auto ws = (*endpoint)(Context::Background());
  auto bare = tcp->DialStream(Context::Background(), server.Address());
  if (!ws || !bare) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::vector<uint8_t> buf(kMessage, 'c');
  transfer(**ws, mode, kMessage, buf);  // warm up
  transfer(**bare, mode, kMessage, buf);

  bench::SideBySide timer;
  size_t allocs = 0;
  for (auto _ : state) {
    bench::AllocationCount before = bench::Allocations();
    bool ok = timer.Time(0, [&] { return transfer(**ws, mode, kTransfer, buf); });
    // Taken before the bare transfer starts, so that transfer's allocations don't count.
    allocs += bench::Allocations().calls - before.calls;
    // `ok` stands last so the bare transfer still runs when the WebSocket one has failed.
    ok = timer.Time(1, [&] { return transfer(**bare, mode, kTransfer, buf); }) && ok;
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  const double mib = static_cast<double>(state.iterations()) * kTransfer / kMiB;
  state.counters["ws_MiB_per_s"] = mib / timer.Wall(0);
  state.counters["bare_MiB_per_s"] = mib / timer.Wall(1);
  state.counters["ws_vs_bare"] = timer.WallRatio();
  state.counters["cpu_ws_vs_bare"] = timer.CpuRatio();
  // The divisor is the number of messages: 12 iterations move 192 MiB, which is 6144 messages of
  // 32 KiB.
  state.counters["allocs_per_message"] =
      static_cast<double>(allocs) / (mib * kMiB / static_cast<double>(kMessage));
  state.SetLabel(mode == 'D' ? "download" : "upload");
  (*ws)->Close();
  (*bare)->Close();
}

BENCHMARK(BM_WebSocketVsBareStream)->Arg(0)->Arg(1)->Iterations(12)->UseRealTime();

}  // namespace
}  // namespace korvel::websocket
