// A WebSocket server's answer to our opening handshake, read through our
// stream adapter and checked by our code: status, Upgrade, Connection,
// Sec-WebSocket-Accept, refused extensions and subprotocols, and the bytes
// that follow the header, arriving in segments of a chosen size.
//
// The client's key is random, so the answer may hold the placeholder below:
// it is replaced, where the segments put it, by the accept value of the key
// the client sent.
//
// Input: a segment size byte, then the server's bytes.

#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "support/fakes.h"
#include "support/fuzz_input.h"
#include "transport/websocket/handshake.h"

namespace korvel::fuzz {
namespace {

constexpr std::string_view kPlaceholder = "{the-accept-value-goes-here}";
static_assert(kPlaceholder.size() == 28, "the size of a base64 SHA-1 digest");

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string acceptOf(std::string_view request) {
  constexpr std::string_view kField = "Sec-WebSocket-Key: ";
  size_t at = request.find(kField);
  if (at == std::string_view::npos) return "";
  at += kField.size();
  std::string text(request.substr(at, request.find("\r\n", at) - at));
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64StdEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

void fuzzHandshake(FuzzInput in) {
  const size_t segment = 1 + in.Byte() * 3;
  auto reply = in.Rest();
  std::vector<std::vector<uint8_t>> pieces;
  for (size_t at = 0; at < reply.size(); at += segment) {
    auto piece = reply.subspan(at, std::min(segment, reply.size() - at));
    pieces.emplace_back(piece.begin(), piece.end());
  }
  auto conn = std::make_shared<ScriptedConn>(std::move(pieces));
  // The server's bytes as they are after the placeholder was filled in.
  auto sent = std::make_shared<std::string>(AsText(reply));
  conn->SetWriteHook([sent](ConstBytes written, std::deque<std::vector<uint8_t>>& unread) {
    std::string accept = acceptOf(AsText(written));
    if (accept.size() != kPlaceholder.size()) return;
    for (size_t at = sent->find(kPlaceholder); at != std::string::npos;
         at = sent->find(kPlaceholder, at)) {
      sent->replace(at, accept.size(), accept);
    }
    size_t start = 0;
    for (auto& piece : unread) {
      std::copy_n(sent->begin() + static_cast<ptrdiff_t>(start), piece.size(), piece.begin());
      start += piece.size();
    }
  });

  Result<std::vector<uint8_t>> rest =
      websocket::ClientHandshake(*conn, "ws.example", "/path?q=1", {{"X-Fuzz", "1"}});
  if (!rest) return;
  // What the handshake kept and what is still unread follow the header exactly.
  std::string after(AsText(*rest));
  uint8_t buf[512];
  for (;;) {
    IoResult r = conn->Read(buf);
    after.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) break;
  }
  if (after.size() > sent->size() || !std::string_view(*sent).ends_with(after)) {
    fail("the bytes after the header came out changed");
  }
  std::string_view header = std::string_view(*sent).substr(0, sent->size() - after.size());
  if (!header.ends_with("\n")) fail("the header was taken to end elsewhere than at a line end");
}

}  // namespace
}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzz::fuzzHandshake(korvel::fuzz::FuzzInput(data, size));
  return 0;
}
