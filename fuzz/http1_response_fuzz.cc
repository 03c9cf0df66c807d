// A DNS-over-HTTPS server's HTTP/1.1 responses as our own client reads them:
// status line, 1xx responses, header fields, and bodies with Content-Length,
// chunked or up to the end of the connection, arriving in segments of a chosen
// size. A response that leaves the connection reusable is followed by a second
// request on the same connection, which reads what the server sent after it.
//
// Input: a mode byte, a segment size byte, then
//   mode bit 0 clear: the server's bytes as they are;
//   mode bit 0 set:   a well-formed response made by the harness around a body
//                     (two-byte length, bytes), framed as bits 1-2 say
//                     (Content-Length, chunked with chunk sizes from the input,
//                     up to the close), bit 3 adds a "100 Continue" first; the
//                     body must come out exactly.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dns/http1_conn.h"
#include "support/fakes.h"
#include "support/fuzz_input.h"

namespace korvel::fuzz {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::vector<uint8_t> wellFormed(FuzzInput& in, uint8_t mode, std::vector<uint8_t>& body) {
  auto payload = in.Prefixed();
  body.assign(payload.begin(), payload.end());
  std::string head;
  if (mode & 8) head += "HTTP/1.1 100 Continue\r\n\r\n";
  head += "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\n";
  std::vector<uint8_t> out;
  auto append = [&out](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  switch ((mode >> 1) & 3) {
    case 0:
    case 3:
      append(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
      out.insert(out.end(), body.begin(), body.end());
      break;
    case 1: {
      append(head + "Transfer-Encoding: chunked\r\n\r\n");
      for (size_t at = 0; at < body.size();) {
        size_t n = std::min<size_t>(1 + in.Byte() * 64, body.size() - at);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        append(size);
        out.insert(out.end(), body.begin() + at, body.begin() + at + n);
        append("\r\n");
        at += n;
      }
      append("0\r\n\r\n");
      break;
    }
    case 2:
      append(head + "Connection: close\r\n\r\n");
      out.insert(out.end(), body.begin(), body.end());
      break;
  }
  return out;
}

struct Exchange {
  bool headerRead = false;
  bool bodyRead = false;
  bool reusable = false;
  std::vector<uint8_t> body;
};

Exchange roundTrip(const std::shared_ptr<dns::H1Conn>& conn) {
  Exchange x;
  dns::HTTPRequest request{"dns.example", "/dns-query", {0x12, 0x34, 0x01, 0x00}};
  bool released = false;
  auto release = [&](std::shared_ptr<dns::H1Conn>, bool reusable) {
    if (released) fail("a connection was given back twice");
    released = true;
    x.reusable = reusable;
  };
  const Context ctx = Context::Background();
  Result<dns::HTTPResponsePtr> response = conn->RoundTrip(ctx, request, release);
  if (!response) {
    if (!released || x.reusable) fail("a failed round trip did not abandon the connection");
    return x;
  }
  x.headerRead = true;
  int status = (*response)->Status();
  if (status >= 100 && status < 200) fail("an interim response was taken for the answer");
  Result<std::vector<uint8_t>> body = (*response)->ReadBody(ctx);
  if (!released) fail("a read body did not give the connection back");
  if (!body) {
    if (x.reusable) fail("a failed body read left the connection reusable");
    return x;
  }
  if (body->size() > dns::kMaxResponseBody) fail("a body above the limit was returned");
  x.bodyRead = true;
  x.body = std::move(*body);
  return x;
}

void fuzzResponses(FuzzInput in) {
  const uint8_t mode = in.Byte();
  const size_t segment = 1 + in.Byte() * 3;
  std::vector<uint8_t> expected;
  std::vector<uint8_t> stream;
  if (mode & 1) {
    stream = wellFormed(in, mode, expected);
  } else {
    auto raw = in.Rest();
    stream.assign(raw.begin(), raw.end());
  }

  std::vector<std::vector<uint8_t>> pieces;
  for (size_t at = 0; at < stream.size(); at += segment) {
    pieces.emplace_back(stream.begin() + at,
                        stream.begin() + at + std::min(segment, stream.size() - at));
  }
  auto conn = std::make_shared<dns::H1Conn>(std::make_shared<ScriptedConn>(std::move(pieces)));
  Exchange first = roundTrip(conn);
  if (mode & 1) {
    if (!first.bodyRead) fail("a well-formed response was not read");
    if (first.body != expected) fail("a well-formed body came out changed");
  }
  if (first.reusable) (void)roundTrip(conn);
}

}  // namespace
}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzz::fuzzResponses(korvel::fuzz::FuzzInput(data, size));
  return 0;
}
