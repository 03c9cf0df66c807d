/*
 * Checks the pinned dialers without opening a socket: the base dialers write down each address and
 * answer with an error whose text tells whether that address counted as refused or reached. The
 * error text shows which attempt ended the dial, and the recorded lists show the order of all
 * attempts.
 */
#include "app/server_pin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transport/func_dialer.h"

namespace korvel::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Dereferences the parse result unchecked, so `addresses` must hold valid IP literals.
platform::tun::ServerRoute route(std::string host, std::vector<std::string> addresses) {
  platform::tun::ServerRoute r{.host = std::move(host), .addresses = {}};
  for (const std::string& a : addresses) r.addresses.push_back(*IpAddress::Parse(a));
  return r;
}

// Records every address asked for; addresses in `refused` fail like a socket
// whose connect was refused, every other one fails with "reached" so that no
// connection object is needed.
struct Recorder {
  std::vector<std::string> dialed;
  std::vector<std::string> refused;
  Error dial(std::string_view address) {
    dialed.emplace_back(address);
    bool refuse = std::find(refused.begin(), refused.end(), address) != refused.end();
    return Error::New((refuse ? "refused " : "reached ") + std::string(address));
  }
};

TEST(ServerPinTest, ThePinnedNameIsDialedByItsAddressesInTurnAndOthersPassThrough) {
  auto pin = std::make_shared<ServerPin>();
  Recorder streams, packets;
  // Entries must be spelled as JoinHostPort writes them, with brackets around IPv6, or the
  // recorder would not recognise them as refused.
  streams.refused = packets.refused = {"198.18.3.1:8388", "[2001:db8::1]:8388"};
  auto stream_dialer = NewPinnedStreamDialer(
      pin, std::make_shared<transport::FuncStreamDialer>(
               [&](const Context&, std::string_view a) -> Result<transport::StreamConnPtr> {
                 // The returned Error converts to a failed Result, so no dial in these tests
                 // succeeds.
                 return streams.dial(a);
               }));
  auto packet_dialer = NewPinnedPacketDialer(
      pin, std::make_shared<transport::FuncPacketDialer>(
               [&](const Context&, std::string_view a) -> Result<transport::ConnPtr> {
                 return packets.dial(a);
               }));
  Context ctx = Context::Background();

  // Before Set nothing is pinned.
  EXPECT_EQ(stream_dialer->DialStream(ctx, "ss.example.test:8388").error().Message(),
            "reached ss.example.test:8388");

  // Both dialers were built before this call, so the checks below also show that they look at the
  // pin on each dial.
  pin->Set(route("ss.example.test", {"198.18.3.1", "2001:db8::1", "198.18.3.3"}));
  EXPECT_THAT(pin->AddressesOf("SS.Example.Test"), ::testing::SizeIs(3));
  // The first two addresses are refused, so the third one gives the answer; the host's different
  // letter case still matches.
  EXPECT_EQ(stream_dialer->DialStream(ctx, "SS.example.test:8388").error().Message(),
            "reached 198.18.3.3:8388");
  EXPECT_EQ(packet_dialer->DialPacket(ctx, "ss.example.test:8388").error().Message(),
            "reached 198.18.3.3:8388");
  EXPECT_EQ(stream_dialer->DialStream(ctx, "other.example.test:80").error().Message(),
            "reached other.example.test:80");
  // With no port to split off, the text goes to the base dialer as it is.
  EXPECT_EQ(stream_dialer->DialStream(ctx, "not an address").error().Message(),
            "reached not an address");
  // The first entry is the dial made before Set, when the name itself was still passed on.
  EXPECT_THAT(streams.dialed,
              ElementsAre("ss.example.test:8388", "198.18.3.1:8388", "[2001:db8::1]:8388",
                          "198.18.3.3:8388", "other.example.test:80", "not an address"));
  EXPECT_THAT(packets.dialed,
              ElementsAre("198.18.3.1:8388", "[2001:db8::1]:8388", "198.18.3.3:8388"));

  // When every address fails, the last failure is the answer.
  streams.refused.push_back("198.18.3.3:8388");
  // The third address now fails too, and the name itself is not tried as a fallback.
  EXPECT_EQ(stream_dialer->DialStream(ctx, "ss.example.test:8388").error().Message(),
            "refused 198.18.3.3:8388");
}

TEST(ServerPinTest, ALiteralOrEmptyHostPinsNothing) {
  ServerPin pin;
  // The route does carry an address, so the empty answer comes from the host being a literal.
  pin.Set(route("198.18.1.2", {"198.18.1.2"}));
  EXPECT_THAT(pin.AddressesOf("198.18.1.2"), IsEmpty());
  pin.Set(route("", {}));
  EXPECT_THAT(pin.AddressesOf(""), IsEmpty());
}

}  // namespace
}  // namespace korvel::app
