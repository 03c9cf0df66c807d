// A SOCKS5 proxy's answers to our client: the method reply, the username and
// password reply and the CONNECT or UDP ASSOCIATE reply with its bound
// address, arriving in segments of a chosen size, through the client's real
// DialStream and ListenPacket.

#include <cstdint>
#include <memory>
#include <vector>

#include "support/fakes.h"
#include "support/fuzz_input.h"
#include "transport/socks5/client.h"

namespace korvel::fuzz {
namespace {

// The UDP relay side of an association: one refusal, since only the exchange
// on the control connection is under test here.
class RefusingRelayDialer final : public transport::PacketDialer {
 public:
  Result<transport::ConnPtr> DialPacket(const Context&, std::string_view) override {
    return kRefused;
  }
};

constexpr std::string_view kDestinations[] = {
    "example.com:443",
    "192.0.2.7:80",
    "[2001:db8::1]:53",
    "a.very.long.name.of.a.host.that.the.proxy.resolves.example:8443",
};

void fuzzReplies(FuzzInput in) {
  const uint8_t mode = in.Byte();
  const size_t segment = in.Byte();
  const bool credentials = mode & 1;
  const bool associate = mode & 2;
  const std::string_view destination = kDestinations[(mode >> 2) % std::size(kDestinations)];

  std::vector<std::vector<uint8_t>> pieces;
  auto reply = in.Rest();
  for (size_t at = 0; at < reply.size();) {
    size_t n = segment == 0 ? reply.size() - at : std::min(segment, reply.size() - at);
    pieces.emplace_back(reply.begin() + at, reply.begin() + at + n);
    at += n;
  }
  auto conn = std::make_shared<ScriptedConn>(std::move(pieces));
  auto client = socks5::NewClient(std::make_shared<OneConnEndpoint>(conn));
  if (credentials && client->SetCredentials("fuzz-user", "fuzz-password")) std::abort();
  const Context ctx = Context::Background();
  if (associate) {
    client->EnablePacket(std::make_shared<RefusingRelayDialer>());
    auto socket = client->ListenPacket(ctx);
    if (socket.ok()) (*socket)->Close();
  } else {
    auto stream = client->DialStream(ctx, destination);
    if (stream.ok()) (*stream)->Close();
  }
}

}  // namespace
}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzz::fuzzReplies(korvel::fuzz::FuzzInput(data, size));
  return 0;
}
