// A DNS server's answers: parsed as a message, checked against the question
// asked, and read for addresses, either handed over directly or arriving
// through the real UDP resolver (datagrams) and TCP resolver (a stream with a
// length field, in segments). The resolvers pick a random query ID; a mode bit
// copies it into the answers so that the fuzzer reaches the checks behind it.
//
// Input: a mode byte (bits 0-1: direct, UDP, TCP, UDP again; bit 2: answer
// with the query's ID; bits 3-5: the question from the table below), a segment
// size byte, then the answer: the message itself (direct), datagrams each
// with a two-byte length (UDP), or the server's stream bytes (TCP).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "dns/check_response.h"
#include "dns/message.h"
#include "dns/resolve_ip.h"
#include "dns/tcp_resolver.h"
#include "dns/udp_resolver.h"
#include "support/fakes.h"
#include "support/fuzz_input.h"

namespace korvel::fuzz {
namespace {

struct Asked {
  std::string_view host;
  uint16_t type;
};
constexpr Asked kQuestions[] = {
    {"example.com", dns::kTypeA},           {"example.com", dns::kTypeAAAA},
    {"Mixed.Case.example", dns::kTypeA},    {"a", dns::kTypeAAAA},
    {"xn--bcher-kva.example", dns::kTypeA}, {"deep.sub.domain.of.an.example.net", dns::kTypeAAAA},
    {"example.com.", dns::kTypeA},          {".", dns::kTypeA},
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Dials hand out one scripted connection; there is one dial per query.
class ScriptDialer final : public transport::StreamDialer, public transport::PacketDialer {
 public:
  explicit ScriptDialer(std::shared_ptr<ScriptedConn> conn) : conn_(std::move(conn)) {}
  Result<transport::StreamConnPtr> DialStream(const Context&, std::string_view) override {
    if (!conn_) return kRefused;
    return transport::StreamConnPtr(std::move(conn_));
  }
  Result<transport::ConnPtr> DialPacket(const Context&, std::string_view) override {
    if (!conn_) return kRefused;
    return transport::ConnPtr(std::move(conn_));
  }

 private:
  std::shared_ptr<ScriptedConn> conn_;
};

// Writes the query's ID (at `id_at` of what the client wrote) over the ID of
// every datagram, or over stream bytes 2 and 3 (behind the length field)
// wherever the segments put them.
ScriptedConn::WriteHook answerWithQueryID(size_t id_at, bool datagrams) {
  return [id_at, datagrams](ConstBytes written, std::deque<std::vector<uint8_t>>& unread) {
    if (written.size() < id_at + 2) return;
    if (datagrams) {
      for (auto& piece : unread) {
        if (piece.size() >= 2) std::copy_n(written.begin() + id_at, 2, piece.begin());
      }
      return;
    }
    size_t start = 0;
    for (auto& piece : unread) {
      for (size_t i = 0; i < piece.size(); ++i) {
        size_t at = start + i;
        if (at == 2 || at == 3) piece[i] = written[id_at + at - 2];
      }
      start += piece.size();
      if (start >= 4) break;
    }
  };
}

// What any parsed message must satisfy, whatever its bytes.
void checkMessage(const dns::Message& m, const dns::Question& asked) {
  if (Error err = dns::checkResponse(m.header.ID, asked, m.header, m.Questions); !err) {
    if (!m.header.Response || m.Questions.empty() ||
        !dns::equalASCIIName(m.Questions[0].Name, asked.Name)) {
      fail("checkResponse accepted an answer to another question");
    }
  }
  // A question read back from the wire goes out and comes back the same.
  for (const dns::Question& q : m.Questions) {
    if (!dns::equalASCIIName(q.Name, q.Name)) fail("a name differs from itself");
    std::vector<uint8_t> wire;
    if (dns::appendRequest(m.header.ID, wire, q)) continue;
    Result<dns::Message> again = dns::UnpackMessage(wire);
    if (!again) fail("our own query does not parse");
    if (again->Questions.size() != 1 || again->Questions[0].Name != q.Name ||
        again->Questions[0].Type != q.Type || again->Questions[0].Class != q.Class ||
        again->header.ID != m.header.ID || !again->header.RecursionDesired ||
        again->EDNSPayloadSize != dns::kMaxUDPPayload) {
      fail("a question read back from the wire changed on the way out");
    }
  }
  (void)dns::rcodeName(m.header.RCode);
}

void fuzzAnswer(FuzzInput in) {
  const uint8_t mode = in.Byte();
  const size_t segment = 1 + in.Byte();
  const Asked& asked = kQuestions[(mode >> 3) % std::size(kQuestions)];
  const bool withID = mode & 4;

  dns::ResolverPtr resolver;
  std::vector<std::vector<uint8_t>> pieces;
  switch (mode & 3) {
    case 0: {
      auto wire = in.Rest();
      resolver = std::make_shared<dns::FuncResolver>(
          [wire](const Context&, const dns::Question& q) -> Result<dns::Message> {
            Result<dns::Message> m = dns::UnpackMessage(wire);
            if (m) checkMessage(*m, q);
            return m;
          });
      break;
    }
    case 1:
    case 3: {
      while (!in.empty()) {
        auto datagram = in.Prefixed();
        pieces.emplace_back(datagram.begin(), datagram.end());
      }
      auto conn = std::make_shared<ScriptedConn>(std::move(pieces));
      conn->SetDatagrams(true);
      if (withID) conn->SetWriteHook(answerWithQueryID(0, true));
      resolver = dns::NewUDPResolver(std::make_shared<ScriptDialer>(conn), "192.0.2.53");
      break;
    }
    case 2: {
      auto stream = in.Rest();
      for (size_t at = 0; at < stream.size(); at += segment) {
        auto piece = stream.subspan(at, std::min(segment, stream.size() - at));
        pieces.emplace_back(piece.begin(), piece.end());
      }
      auto conn = std::make_shared<ScriptedConn>(std::move(pieces));
      if (withID) conn->SetWriteHook(answerWithQueryID(2, false));
      resolver = dns::NewTCPResolver(std::make_shared<ScriptDialer>(conn), "192.0.2.53");
      break;
    }
  }

  Result<std::vector<IpAddress>> ips =
      dns::resolveIP(Context::Background(), *resolver, asked.type, asked.host);
  if (!ips) return;
  for (const IpAddress& ip : *ips) {
    if (asked.type == dns::kTypeA ? !ip.IsV4() : !ip.IsV6()) {
      fail("resolveIP returned an address of the other family");
    }
  }
}

}  // namespace
}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzz::fuzzAnswer(korvel::fuzz::FuzzInput(data, size));
  return 0;
}
