/*
 * Checks the dialer at two levels: base dialers made from functions show which connections it
 * refuses and which errors it passes on, and real TCP connections show which socket option
 * changes. The socket test runs once per address family and compares the option read straight from
 * the socket with what TCPOptions reports.
 */
#include "transport/disorder/stream_dialer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "platform/tcp_listener.h"
#include "tests/strategies/recording_conn.h"
#include "transport/direct.h"
#include "transport/disorder/tcp_options.h"
#include "transport/func_dialer.h"
#include "transport/wrap_conn.h"

namespace korvel::disorder {
namespace {

using korvel::testing::RecordingConn;

TEST(DisorderDialer, RefusesAMissingDialerThenANegativeNumber) {
  // Both arguments are wrong here, and the message shows that the dialer is checked first.
  EXPECT_EQ(NewStreamDialer(nullptr, -1).error().Message(), "argument dialer must not be nil");
  EXPECT_EQ(NewStreamDialer(std::make_shared<transport::TCPDialer>(), -1).error().Message(),
            "disorder argument must be >= 0, got -1");
  EXPECT_TRUE(NewStreamDialer(std::make_shared<transport::TCPDialer>(), 0));
}

TEST(DisorderDialer, NeedsAPlainTcpConnectionAndClosesAnythingElse) {
  auto recording = std::make_shared<RecordingConn>();
  // Gives the loop two cases, a connection of another type and a wrapper around it. Closing the
  // wrapper must reach the recording inside.
  auto wrapped = transport::WrapConn(recording, recording, recording);
  for (transport::StreamConnPtr conn : {transport::StreamConnPtr(recording), wrapped}) {
    // Both passes share one recording, so the mark is reset to -1 each time. A 0 afterwards means
    // that it was closed and that nothing had been written.
    recording->writes_at_close = -1;
    auto base = std::make_shared<transport::FuncStreamDialer>(
        [conn](const Context&, std::string_view) -> Result<transport::StreamConnPtr> {
          return conn;
        });
    auto dialed = (*NewStreamDialer(base, 0))->DialStream(Context::Background(), "x:1");
    EXPECT_EQ(dialed.error().Message(),
              "disorder strategy: expected base dialer to return TCPConn");
    EXPECT_EQ(recording->writes_at_close, 0);  // closed
  }
  const Error refused = Error::New("dial tcp 127.0.0.1:1: connect: connection refused");
  // A failed base dial must come back as the same error, with no text added.
  auto failing = std::make_shared<transport::FuncStreamDialer>(
      [&](const Context&, std::string_view) -> Result<transport::StreamConnPtr> {
        return refused;
      });
  EXPECT_EQ((*NewStreamDialer(failing, 0))->DialStream(Context::Background(), "x:1").error(),
            refused);
}

// One row of the socket test. The test reads level and option straight from the socket, so its
// check does not lean on the choice made by newHopLimit.
struct Family {
  const char* name;
  const char* listen;  // where the server listens
  const char* dial;    // the host the client dials
  int level, option;   // the option that must change
};

class DisorderOverTcp : public ::testing::TestWithParam<Family> {};

// Over real sockets: the option of the local address's family is the one set, and
// it reads back as before once the chosen write is done. (The segments' hop limit
// on the wire is shown by tests/strategies with a packet capture.)
TEST_P(DisorderOverTcp, ChangesTheFamilysOptionAndRestoresIt) {
  const Family& f = GetParam();
  auto listener = platform::TcpListener::Listen(f.listen);
  ASSERT_TRUE(listener) << listener.error().Message();
  // The listener asked for port 0, so the port it really got is joined to the dial host here; the
  // IPv6 hosts in the table already carry their brackets.
  const std::string address =
      std::string(f.dial) + ":" + std::to_string((*listener)->LocalEndpoint().port);

  auto tcp = std::dynamic_pointer_cast<transport::TCPConn>(
      *transport::TCPDialer().DialStream(Context::Background(), address));
  ASSERT_TRUE(tcp);
  auto options = NewTCPOptions(tcp);
  ASSERT_TRUE(options) << options.error().Message();
  // The system's default limit can differ between machines, so it is read and not assumed.
  const int before = *tcp->Socket().GetIntOption(f.level, f.option);
  EXPECT_EQ(*(*options)->HopLimit(), before);
  ASSERT_FALSE((*options)->SetHopLimit(1));
  EXPECT_EQ(*tcp->Socket().GetIntOption(f.level, f.option), 1);
  ASSERT_FALSE((*options)->SetHopLimit(before));
  tcp->Close();
  // A finished connection waits in the listener's queue even after the client has closed it.
  // Taking it out makes the next Accept return the connection dialed below.
  ASSERT_TRUE((*listener)->Accept());  // that first connection

  // Number 0 chooses the first write: "first" is written with a limit of 1 and "second" with the
  // restored one.
  auto dialer = NewStreamDialer(std::make_shared<transport::TCPDialer>(), 0);
  auto conn = (*dialer)->DialStream(Context::Background(), address);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto server = (*listener)->Accept();
  ASSERT_TRUE(server);
  EXPECT_EQ((*conn)->Write(AsBytes("first")).n, 5u);
  EXPECT_EQ((*conn)->Write(AsBytes("second")).n, 6u);
  // The dialer returns the wrapping adaptor, so the TCPConn inside has to be fetched before its
  // socket option can be read.
  auto inner = std::dynamic_pointer_cast<transport::TCPConn>(
      dynamic_cast<transport::duplexConnAdaptor&>(**conn).Wrapped());
  EXPECT_EQ(*inner->Socket().GetIntOption(f.level, f.option), before);
  (*conn)->CloseWrite();
  std::string got;
  uint8_t buf[64];
  // Reads until the end of stream that CloseWrite produced; without it the loop would go on
  // waiting. TCP hands bytes over in order, so the text must be the same whatever order the
  // segments arrive in.
  for (IoResult r; !(r = (*server)->Read(buf)).err;) got.append(buf, buf + r.n);
  EXPECT_EQ(got, "firstsecond");
  (*conn)->Close();
}

// The third row listens on all local addresses and dials the IPv4-mapped form, which is written as
// IPv6 but must still choose IP_TTL. The row names have to be unique and made of letters, digits
// and underscores, because gtest builds the test names from them.
INSTANTIATE_TEST_SUITE_P(
    Families, DisorderOverTcp,
    ::testing::Values(Family{"ipv4", "127.0.0.1:0", "127.0.0.1", IPPROTO_IP, IP_TTL},
                      Family{"ipv6", "[::1]:0", "[::1]", IPPROTO_IPV6, IPV6_UNICAST_HOPS},
                      // A dual-stack socket talking to an IPv4 peer sends IPv4 packets.
                      Family{"ipv4_mapped", ":0", "[::ffff:127.0.0.1]", IPPROTO_IP, IP_TTL}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel::disorder
