/*
 * Builds `tls` elements through the default providers and checks which option lists are accepted,
 * with what message the others fail, and that no packet transport can be made from the type. No
 * connection is dialled, so each error seen here arises while the chain is built.
 */
#include "configurl/tls_element.h"

#include <gtest/gtest.h>

#include "configurl/default_providers.h"
#include "transport/tls/stream_dialer.h"

namespace korvel::configurl {
namespace {

TEST(TLSElement, OptionsAreCheckedWhenTheChainIsBuilt) {
  struct Case {
    std::string config, want;  // want empty: builds
  };
  // Type and option names match in any letter case, so `certname` and `CERTNAME` count as one
  // option given twice. An unknown option is quoted as typed, `Alpn`.
  const Case cases[] = {
      {"tls", ""},
      {"tls:", ""},
      {"TLS:SNI=a.example&CertName=b.example", ""},
      {"tls:sni=a&sni=b", "sni option must has one value, found 2"},
      {"tls:certname=a&CERTNAME=b", "certName option must has one value, found 2"},
      {"tls:Alpn=h2", "unsupported option Alpn"},
  };
  auto providers = NewDefaultProviders();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    auto dialer = providers->NewStreamDialer(Context::Background(), c.config);
    if (c.want.empty()) {
      ASSERT_TRUE(dialer) << dialer.error().Message();
      // With or without options, the outermost object has to be the TLS dialer.
      EXPECT_NE(dynamic_cast<tls::StreamDialer*>(dialer->get()), nullptr);
    } else {
      ASSERT_FALSE(dialer);
      EXPECT_EQ(dialer.error().Message(), c.want);
    }
  }
  // The option list's own syntax errors fail the element too.
  EXPECT_FALSE(providers->NewStreamDialer(Context::Background(), "tls:sni=a;b"));
}

TEST(TLSElement, HasNoPacketForms) {
  auto providers = NewDefaultProviders();
  EXPECT_EQ(providers->NewPacketListener(Context::Background(), "tls").error().Message(),
            "config type 'tls' is not registered");
  // Here the `ss` key is on top and asks the `tls` element below for a packet transport, so the
  // error still names `tls`.
  EXPECT_EQ(providers
                ->NewPacketListener(Context::Background(),
                                    "tls|ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@127.0.0.1:1")
                .error()
                .Message(),
            "config type 'tls' is not registered");
}

}  // namespace
}  // namespace korvel::configurl
