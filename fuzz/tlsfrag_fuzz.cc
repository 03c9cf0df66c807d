// The first TLS record of a connection through `tlsfrag`: its header read from
// whatever the application writes, in writes of a chosen size, and the record
// cut in two at a chosen length. What reaches the connection must be either
// the same bytes, or the record as two handshake records of the same version
// whose payloads join to the original, followed by the rest unchanged.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "support/fakes.h"
#include "support/fuzz_input.h"
#include "transport/tlsfrag/record_header.h"
#include "transport/tlsfrag/stream_dialer.h"

namespace korvel::fuzz {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

using Blob = std::vector<uint8_t>;

bool isTwoRecords(const Blob& in, const Blob& out) {
  if (in.size() < 5 || out.size() != in.size() + 5) return false;
  const size_t len = size_t{in[3]} << 8 | in[4];
  if (in.size() < 5 + len) return false;
  const size_t len1 = size_t{out[3]} << 8 | out[4];
  if (len1 == 0 || len1 >= len || out.size() < 10 + len1) return false;
  const uint8_t* h2 = out.data() + 5 + len1;
  const size_t len2 = size_t{h2[3]} << 8 | h2[4];
  if (len1 + len2 != len) return false;
  if (!std::equal(in.begin(), in.begin() + 3, out.begin()) ||
      !std::equal(in.begin(), in.begin() + 3, h2)) {
    return false;
  }
  // Payloads and the rest, in order, with the second header taken out.
  Blob joined(out.begin() + 5, out.begin() + 5 + len1);
  joined.insert(joined.end(), h2 + 5, out.data() + out.size());
  return std::equal(joined.begin(), joined.end(), in.begin() + 5, in.end());
}

void fuzzTlsfrag(FuzzInput in) {
  const int64_t splitLen = static_cast<int16_t>(in.U16());
  const size_t writeSize = 1 + in.Byte();
  auto data = in.Rest();

  Blob header(data.begin(), data.begin() + std::min<size_t>(data.size(), 5));
  header.resize(5);
  (void)tlsfrag::newTLSHandshakeRecordHeader(header).ok();
  if (auto h = tlsfrag::newTLSHandshakeRecordHeader(header); h.ok()) (void)h->Validate();

  auto conn = std::make_shared<ScriptedConn>(std::vector<std::vector<uint8_t>>{});
  conn->RecordWrites();
  auto wrapped = tlsfrag::WrapConnFixedLen(conn, splitLen);
  if (!wrapped.ok()) return;
  for (size_t at = 0; at < data.size(); at += writeSize) {
    auto piece = data.subspan(at, std::min(writeSize, data.size() - at));
    IoResult w = (*wrapped)->Write(piece);
    if (w.err || w.n != piece.size()) fail("a write to a working connection failed");
  }
  (void)(*wrapped)->Close();

  Blob out;
  for (const auto& w : conn->Writes()) out.insert(out.end(), w.begin(), w.end());
  const Blob original(data.begin(), data.end());
  if (out != original && !isTwoRecords(original, out)) fail("the stream changed");
}

}  // namespace
}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzz::fuzzTlsfrag(korvel::fuzz::FuzzInput(data, size));
  return 0;
}
