// The split, tlsfrag and disorder elements: their syntax, their messages, and
// that the chain they build reshapes the stream of its base.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "configurl/default_providers.h"
#include "configurl/split_element.h"
#include "platform/tcp_listener.h"
#include "tests/strategies/recording_conn.h"
#include "transport/direct.h"
#include "transport/func_dialer.h"

namespace korvel::configurl {
namespace {

using korvel::testing::RecordingConn;

// The error comes from NewStreamDialer itself, so a malformed element is refused when the chain is
// built and not at the first dial.
TEST(StrategyElements, RefuseMalformedElementsWithTheirMessages) {
  // The refused entry is appended to this text, whereas for `tlsfrag` below it goes in front.
  const std::string format =
      "split format must be a comma-separated list of '[$COUNT*]$BYTES' (e.g. '100,5*2'). Got ";
  const std::string tlsfrag = ". It should be in tlsfrag:<number> format";
  // A complete `ss` element with a password, glued to an option in the cases where the separator
  // is garbled.
  const std::string runIn = "ss://" + Base64RawURLEncode("aes-128-gcm:Hunter22") + "@1.2.3.4:5";
  struct Case {
    std::string config, want;
  };
  // Messages for `split` quote the piece at fault, not the whole list: `100,1*2*3` reports
  // `1*2*3`. An empty entry, as in `100,,5`, is an error and is not skipped. The twenty nines
  // given to `disorder` exceed any 64-bit integer, which is reported apart from a syntax error.
  const Case cases[] = {
      {"split", "bytes is not a number: "},
      {"split:", "bytes is not a number: "},
      {"split:abc", "bytes is not a number: abc"},
      {"split:100,,5", "bytes is not a number: "},
      {"split:x*2", "count is not a number: x"},
      {"split:2*y", "bytes is not a number: y"},
      {"split:2*", "bytes is not a number: "},
      {"split:100,1*2*3", format + "1*2*3"},
      {"split:1.5", "bytes is not a number: 1.5"},
      {"tlsfrag", "invalid tlsfrag option: " + tlsfrag},
      {"tlsfrag:abc", "invalid tlsfrag option: abc" + tlsfrag},
      {"tlsfrag:5x", "invalid tlsfrag option: 5x" + tlsfrag},
      {"disorder", "disoder: could not parse splice position: parsing \"\": invalid syntax"},
      {"disorder:one", "disoder: could not parse splice position: parsing \"one\": invalid syntax"},
      {"disorder:-1", "disorder argument must be >= 0, got -1"},
      {"disorder:99999999999999999999",
       "disoder: could not parse splice position: parsing \"99999999999999999999\": value out of "
       "range"},
      // A garbled "|" runs the next element, key and all, into the option; the
      // message must not quote it.
      {"split:2,3*5X" + runIn, "bytes is not a number: REDACTED"},
      {"split:2,3*4*x" + runIn, format + "REDACTED"},
      {"tlsfrag:-3X" + runIn, "invalid tlsfrag option: REDACTED" + tlsfrag},
      {"disorder:1X" + runIn,
       "disoder: could not parse splice position: parsing \"REDACTED\": invalid syntax"},
      // The base is built first: its error wins over the element's own.
      {"nosuch:1|split:abc", "config type 'nosuch' is not registered"},
      {"disorder:-1|tlsfrag:x", "disorder argument must be >= 0, got -1"},
  };
  auto providers = NewDefaultProviders();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    auto dialer = providers->NewStreamDialer(Context::Background(), c.config);
    ASSERT_FALSE(dialer);
    EXPECT_EQ(dialer.error().Message(), c.want);
  }
}

TEST(StrategyElements, HaveNoPacketForms) {
  auto providers = NewDefaultProviders();
  const std::string ss = "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@127.0.0.1:8388";
  struct Case {
    std::string config, type;
  };
  // In the last three the `ss` key stands on top and needs a packet transport from the element
  // below it, so the refusal names that element and not `ss`.
  const Case cases[] = {
      {"split:5", "split"},       {"tlsfrag:5", "tlsfrag"},       {"disorder:0", "disorder"},
      {"split:5|" + ss, "split"}, {"tlsfrag:5|" + ss, "tlsfrag"}, {"disorder:0|" + ss, "disorder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // The same text builds as a stream dialer, which rules out a syntax error as the reason for
    // the refusal below.
    EXPECT_TRUE(providers->NewStreamDialer(Context::Background(), c.config));
    EXPECT_EQ(providers->NewPacketListener(Context::Background(), c.config).error().Message(),
              "config type '" + c.type + "' is not registered");
  }
}

// A container whose chains end in recording connections instead of TCP.
struct RecordingChain {
  // Gains one entry per dial, in dial order, and is shared by all dialers built from this chain.
  std::vector<std::shared_ptr<RecordingConn>> conns;
  std::shared_ptr<ProviderContainer> providers = NewProviderContainer();
  // The lambda keeps `this`, so a RecordingChain must stay where it was constructed and outlive
  // the dialers made from it.
  transport::StreamDialerPtr base = std::make_shared<transport::FuncStreamDialer>(
      [this](const Context&, std::string_view) -> Result<transport::StreamConnPtr> {
        conns.push_back(std::make_shared<RecordingConn>());
        return transport::StreamConnPtr(conns.back());
      });
  RecordingChain() {
    // Must come before the registration: assigning the provider afterwards would throw away the
    // element types registered in the old one.
    providers->StreamDialers = NewExtensibleProvider<transport::StreamDialer>(base);
    RegisterDefaultProviders(providers);
  }
  // The inner writes of one connection that writes `data` once.
  std::vector<size_t> Cut(const std::string& config, const std::string& data) {
    auto dialer = providers->NewStreamDialer(Context::Background(), config);
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // vector, hence EXPECT followed by an explicit return.
    EXPECT_TRUE(dialer) << dialer.error().Message();
    if (!dialer) return {};
    auto conn = (*dialer)->DialStream(Context::Background(), "example.com:443");
    EXPECT_TRUE(conn) << conn.error().Message();
    if (!conn) return {};
    // The count is in bytes of the caller's data, so record headers added by `tlsfrag` must not be
    // included.
    EXPECT_EQ((*conn)->Write(AsBytes(data)).n, data.size());
    // The last entry belongs to the dial just made, so one chain can serve many cases.
    return conns.back()->Sizes();
  }
};

// A TLS record: type 22 (handshake), version bytes 3 and 1, length 0x0200 = 512, then 512 filler
// bytes, 517 in all. The explicit 5 keeps the final zero byte, at which a plain C string would
// end.
std::string clientHello() { return std::string("\x16\x03\x01\x02\x00", 5) + std::string(512, 'h'); }

TEST(StrategyElements, BuildChainsThatReshapeTheStream) {
  struct Case {
    std::string config;
    std::string data;
    std::vector<size_t> want;
  };
  // `tlsfrag:5` makes records with 5 and 507 payload bytes, each with its own 5-byte header: 10
  // and 512. A negative number counts from the end, so -10 gives 502 and 10, written as 507 and
  // 15. At 512 there is nothing left to cut off and the record stays whole.
  const std::string hello = clientHello();
  // With `split:100,5*2` these 200 bytes go out as 100, five times 2, and the remaining 90.
  const std::string plain(200, 'p');
  // In `split:3|tlsfrag:5` the upper element writes 10 and 512, and the lower one cuts the 10 into
  // 3 and 7. In `split:1|split:2` six bytes become 2 and 4 first, then 1, 1 and 4. Zero or
  // negative entries cut nothing.
  const std::vector<Case> cases = {
      // $COUNT*$BYTES: the count comes first, as the element's syntax message says.
      {"split:100,5*2", plain, {100, 2, 2, 2, 2, 2, 90}},
      {"split:100,2*5", plain, {100, 5, 5, 90}},
      {"SPLIT:3,2*1", std::string(10, 'p'), {3, 1, 1, 5}},
      {"split:+3", std::string(10, 'p'), {3, 7}},
      {"split:0,-1*5,2*0", plain, {200}},
      {"tlsfrag:5", hello, {10, 512}},
      {"tlsfrag:-10", hello, {507, 15}},
      {"TlsFrag:+5", hello, {10, 512}},
      {"tlsfrag:512", hello, {517}},
      // A|B: B is built over A. A split over tlsfrag hands it the record in two
      // writes and tlsfrag still cuts it; tlsfrag over a split has its first
      // record cut again.
      {"tlsfrag:5|split:3", hello, {10, 512}},
      {"split:3|tlsfrag:5", hello, {3, 7, 512}},
      {"split:1|split:2", std::string(6, 'p'), {1, 1, 4}},
  };
  RecordingChain chain;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(chain.Cut(c.config, c.data), c.want);
  }
}

TEST(StrategyElements, TlsfragZeroIsTheBaseItselfAndDisorderNeedsPlainTcp) {
  RecordingChain chain;
  auto zero = chain.providers->NewStreamDialer(Context::Background(), "tlsfrag:0");
  ASSERT_TRUE(zero);
  // Comparing pointers shows that no wrapper at all was put around the base.
  EXPECT_EQ(zero->get(), chain.base.get());

  auto disorder = chain.providers->NewStreamDialer(Context::Background(), "disorder:0");
  ASSERT_TRUE(disorder);
  // The element builds over any base; the type of the connection is known only once the base has
  // dialled, so the refusal comes here.
  EXPECT_EQ((*disorder)->DialStream(Context::Background(), "x:1").error().Message(),
            "disorder strategy: expected base dialer to return TCPConn");
  // Nothing may have been written to the refused connection by the time it is closed.
  EXPECT_EQ(chain.conns.back()->writes_at_close, 0);
  // Over another strategy the base is no plain TCP connection either, even when
  // that strategy itself runs over TCP.
  auto listener = platform::TcpListener::Listen("127.0.0.1:0");
  // A real listener lets the TCP dial succeed, so that the error can only come from `disorder`
  // meeting the connection wrapped by `split`.
  ASSERT_TRUE(listener);
  auto outer = NewDefaultProviders()->NewStreamDialer(Context::Background(), "split:2|disorder:0");
  ASSERT_TRUE(outer);
  EXPECT_EQ((*outer)
                ->DialStream(Context::Background(),
                             "127.0.0.1:" + std::to_string((*listener)->LocalEndpoint().port))
                .error()
                .Message(),
            "disorder strategy: expected base dialer to return TCPConn");
}

TEST(SplitList, KeepsEntriesInTheOrderWritten) {
  auto list = ParseSplitList("100, 2*5 ,0,-3*4");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 4u);
  // An entry without a count gets the count 1.
  EXPECT_EQ((*list)[0].Count, 1);
  EXPECT_EQ((*list)[0].Bytes, 100);
  EXPECT_EQ((*list)[1].Count, 2);
  EXPECT_EQ((*list)[1].Bytes, 5);
  // Zero and negative numbers are kept in the list as written; they are not errors at this stage.
  EXPECT_EQ((*list)[2].Bytes, 0);
  EXPECT_EQ((*list)[3].Count, -3);
  EXPECT_EQ((*list)[3].Bytes, 4);
  // The space in front of the entry is gone from the message, but the one before `*` stays part of
  // the count and makes it invalid.
  EXPECT_EQ(ParseSplitList(" 5 * 2").error().Message(), "count is not a number: 5 ");
  EXPECT_EQ(ParseSplitList("5*2 ,1*2*3 ").error().Message(),
            "split format must be a comma-separated list of '[$COUNT*]$BYTES' (e.g. '100,5*2'). "
            "Got 1*2*3 ");
}

}  // namespace
}  // namespace korvel::configurl
