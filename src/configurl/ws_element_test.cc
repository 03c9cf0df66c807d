/*
 * Builds `ws` elements through the default providers and compares error texts, without dialing.
 * The first test builds each config as a stream dialer and as a packet dialer; the second checks
 * which element of a chain can listen.
 */
#include "configurl/ws_element.h"

#include <gtest/gtest.h>

#include "configurl/default_providers.h"

namespace korvel::configurl {
namespace {

TEST(WebSocketElement, EachFormNeedsItsPath) {
  struct Case {
    std::string config;
    std::string stream_error, packet_error;  // empty: builds
  };
  // A config with just one path succeeds in one form and fails in the other, while duplicate or
  // unknown options fail both.
  const Case cases[] = {
      {"ws:tcp_path=/t&udp_path=/u", "", ""},
      {"WS:TCP_PATH=/t", "", "must specify udp_path"},
      {"ws:udp_path=/u", "must specify tcp_path", ""},
      {"ws:tcp_path=&udp_path=/u", "must specify tcp_path", ""},
      {"ws", "must specify tcp_path", "must specify udp_path"},
      {"ws:tcp_path=/a&tcp_path=/b", "tcp_path option must has one value, found 2",
       "tcp_path option must has one value, found 2"},
      {"ws:tcp_path=/a&udp_path=/b&UDP_PATH=/c", "udp_path option must has one value, found 2",
       "udp_path option must has one value, found 2"},
      {"ws:path=/a", "unsupported option path", "unsupported option path"},
  };
  auto providers = NewDefaultProviders();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    auto sd = providers->NewStreamDialer(Context::Background(), c.config);
    EXPECT_EQ(sd ? "" : sd.error().Message(), c.stream_error);
    // PacketDialers takes a parsed config, not a text, so the chain is parsed here.
    auto parsed = ParseConfig(c.config);
    ASSERT_TRUE(parsed);
    auto pd = providers->PacketDialers.NewInstance(Context::Background(), parsed->get());
    EXPECT_EQ(pd ? "" : pd.error().Message(), c.packet_error);
  }
}

TEST(WebSocketElement, CarriesShadowsocksDatagramsButListensForNothingItself) {
  auto providers = NewDefaultProviders();
  EXPECT_EQ(providers->NewPacketListener(Context::Background(), "ws:udp_path=/u").error().Message(),
            "config type 'ws' is not registered");
  // ss is outermost here and answers for listening; ws is only its base.
  auto listener = providers->NewPacketListener(
      Context::Background(),
      "ws:tcp_path=/t&udp_path=/u|ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@127.0.0.1:1");
  EXPECT_TRUE(listener) << listener.error().Message();
}

}  // namespace
}  // namespace korvel::configurl
