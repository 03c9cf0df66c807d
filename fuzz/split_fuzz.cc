// The `split` element's list ("100,2*5") and the writer that cuts a stream at
// its lengths: the data must reach the connection unchanged, with a write
// boundary at every cut the list asks for within it, whatever the caller's
// write sizes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "configurl/split_element.h"
#include "support/fakes.h"
#include "support/fuzz_input.h"
#include "transport/split/split_writer.h"

namespace korvel::fuzz {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void fuzzSplit(FuzzInput in) {
  auto list = configurl::ParseSplitList(AsText(in.Prefixed()));
  const size_t writeSize = 1 + in.Byte() * 3;
  auto data = in.Rest();
  if (!list.ok()) return;

  auto conn = std::make_shared<ScriptedConn>(std::vector<std::vector<uint8_t>>{});
  conn->RecordWrites();
  split::splitWriter writer(conn, split::NewRepeatedSplitIterator(*list));
  for (size_t at = 0; at < data.size(); at += writeSize) {
    auto piece = data.subspan(at, std::min(writeSize, data.size() - at));
    IoResult w = writer.Write(piece);
    if (w.err || w.n != piece.size()) fail("a write to a working connection failed");
  }

  std::vector<uint8_t> out;
  std::set<size_t> boundaries;
  for (const auto& w : conn->Writes()) {
    out.insert(out.end(), w.begin(), w.end());
    boundaries.insert(out.size());
  }
  if (out.size() != data.size() || !std::equal(out.begin(), out.end(), data.begin())) {
    fail("the stream changed");
  }
  // Entries with a count or length that is not positive cut nothing.
  size_t cut = 0;
  for (const auto& entry : *list) {
    if (entry.Count <= 0 || entry.Bytes <= 0) continue;
    for (int64_t i = 0; i < entry.Count && cut < data.size(); ++i) {
      if (static_cast<uint64_t>(entry.Bytes) >= data.size() - cut) {
        cut = data.size();
        break;
      }
      cut += static_cast<size_t>(entry.Bytes);
      if (!boundaries.contains(cut)) fail("no write boundary at a cut");
    }
  }
}

}  // namespace
}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzz::fuzzSplit(korvel::fuzz::FuzzInput(data, size));
  return 0;
}
