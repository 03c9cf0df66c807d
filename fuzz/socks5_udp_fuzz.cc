// Datagrams from a SOCKS5 UDP relay: the reserved bytes, fragment number and
// source address in front of each payload, read through the association's
// datagram socket into buffers of a chosen size, and the address decoder alone.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "support/fakes.h"
#include "support/fuzz_input.h"
#include "transport/socks5/address.h"
#include "transport/socks5/packet_conn.h"

namespace korvel::fuzz {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool sameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  return n == 0 || std::memcmp(a, b, n) == 0;
}

void fuzzDatagrams(FuzzInput in) {
  const size_t bufSize = in.Byte() * 13;
  std::vector<std::vector<uint8_t>> datagrams;
  while (!in.empty() && datagrams.size() < 16) {
    auto d = in.Prefixed();
    datagrams.emplace_back(d.begin(), d.end());
  }

  for (const auto& d : datagrams) {
    size_t consumed = 0;
    auto address = socks5::ParseAddress(d, &consumed);
    if (address.ok()) {
      if (consumed > d.size()) fail("the address ran past its datagram");
      (void)address->String();
      (void)address->ToUdpNetAddress();
    }
  }

  auto datagramConn = std::make_shared<ScriptedConn>(datagrams);
  datagramConn->SetDatagrams(true);
  auto control = std::make_shared<ScriptedConn>(std::vector<std::vector<uint8_t>>{});
  socks5::PacketConn socket(datagramConn, control);
  std::vector<uint8_t> buf(bufSize);
  for (const auto& d : datagrams) {
    transport::PacketReadResult r = socket.ReadFrom(buf);
    if (r.n > buf.size()) fail("ReadFrom returned more than the buffer");
    // An IPv4 source after the three-byte prefix: the rest is the payload.
    if (d.size() >= 10 && d.size() <= 16384 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1 &&
        d.size() - 10 <= buf.size()) {
      if (r.err || r.n != d.size() - 10 || !sameBytes(buf.data(), d.data() + 10, r.n)) {
        fail("a well-formed datagram came out changed");
      }
    }
  }
  socket.Close();
}

}  // namespace
}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzz::fuzzDatagrams(korvel::fuzz::FuzzInput(data, size));
  return 0;
}
