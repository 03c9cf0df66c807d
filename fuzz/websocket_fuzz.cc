// A WebSocket server's frames after the opening handshake: data frames in
// fragments, pings, pongs, close frames, masked frames and lengths of every
// width, partly already buffered with the handshake and the rest arriving in
// segments of a chosen size, read into buffers of a chosen size.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "support/fakes.h"
#include "support/fuzz_input.h"
#include "transport/websocket/conn.h"

namespace korvel::fuzz {
namespace {

void fuzzFrames(FuzzInput in) {
  const size_t buffered = in.Byte();
  const size_t segment = 1 + in.Byte() * 5;
  const size_t readSize = 1 + in.Byte() * 17;
  auto head = in.Take(buffered);
  auto rest = in.Rest();

  std::vector<std::vector<uint8_t>> pieces;
  for (size_t at = 0; at < rest.size(); at += segment) {
    auto piece = rest.subspan(at, std::min(segment, rest.size() - at));
    pieces.emplace_back(piece.begin(), piece.end());
  }
  auto conn = std::make_shared<ScriptedConn>(std::move(pieces));
  websocket::webSocketConn ws(conn, std::vector<uint8_t>(head.begin(), head.end()));
  std::vector<uint8_t> buf(readSize);
  for (int reads = 0; reads < 10000; ++reads) {
    IoResult r = ws.Read(buf);
    if (r.n > buf.size()) {
      std::fprintf(stderr, "Read returned more than the buffer\n");
      std::abort();
    }
    if (r.err) break;
  }
  (void)ws.Write(AsBytes("reply"));
  (void)ws.CloseWrite();
  (void)ws.Close();
}

}  // namespace
}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzz::fuzzFrames(korvel::fuzz::FuzzInput(data, size));
  return 0;
}
