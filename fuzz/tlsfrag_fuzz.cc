// The first TLS record of a connection through `tlsfrag`: its header read from
// whatever the application writes, in writes of a chosen size, and the record
// cut in two at a chosen length. What reaches the connection must be exactly
// the record cut where the length says (two handshake records of the same
// version whose payloads join to the original, then the rest unchanged), or
// the same bytes when the first record does not qualify.

#include <algorithm>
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

// The record cut at `len1` payload bytes: the first header with len1, the
// payload up to len1, then (once the first record is complete, even if nothing
// follows yet) the second header with the rest of the length and everything
// after. A stream that ends inside the record is cut as far as it goes;
// nothing is added or lost.
Blob cutRecord(const Blob& in, size_t len1) {
  const size_t len = size_t{in[3]} << 8 | in[4];
  const size_t len2 = len - len1;
  Blob out(in.begin(), in.begin() + 3);
  out.push_back(static_cast<uint8_t>(len1 >> 8));
  out.push_back(static_cast<uint8_t>(len1));
  const size_t first_end = std::min(in.size(), 5 + len1);
  out.insert(out.end(), in.begin() + 5, in.begin() + first_end);
  if (in.size() >= 5 + len1) {
    out.insert(out.end(), in.begin(), in.begin() + 3);
    out.push_back(static_cast<uint8_t>(len2 >> 8));
    out.push_back(static_cast<uint8_t>(len2));
    out.insert(out.end(), in.begin() + first_end, in.end());
  }
  return out;
}

// Where the first record must be cut, or 0 when it goes through unchanged.
size_t expectedCut(const Blob& in, int64_t splitLen) {
  if (in.size() < 5) return 0;
  Blob header(in.begin(), in.begin() + 5);
  auto h = tlsfrag::newTLSHandshakeRecordHeader(header);
  if (!h.ok() || h->Validate()) return 0;
  const int64_t len = h->PayloadLen();
  const int64_t cut = splitLen > 0 ? splitLen : len + splitLen;
  return cut > 0 && cut < len ? static_cast<size_t>(cut) : 0;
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
  const size_t cut = expectedCut(original, splitLen);
  if (out != (cut == 0 ? original : cutRecord(original, cut))) fail("the stream changed");
}

}  // namespace
}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzz::fuzzTlsfrag(korvel::fuzz::FuzzInput(data, size));
  return 0;
}
