// korvel-cli resolve as a person would run it, against dnsmasq and unbound,
// directly and through ss-server.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "platform/process_runner.h"
#include "tests/dns/dns_peers.h"
#include "tests/support/peer_servers.h"

namespace korvel {
namespace {

// Puts the subcommand in front and passes each argument as an element of its own, so the "|" in a
// transport needs no quoting here.
platform::CommandOutcome resolve(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"resolve"};
  all.insert(all.end(), args.begin(), args.end());
  return platform::SystemProcessRunner()->Run({KORVEL_CLI, all, {}});
}

TEST(KorvelCliResolve, PrintsIPv6ThenIPv4Addresses) {
  Result<testing::RunningDnsmasq> dnsmasq = testing::StartDnsmasq();
  ASSERT_TRUE(dnsmasq) << dnsmasq.error().Message();
  platform::CommandOutcome run =
      resolve({"--transport", "do53:address=" + dnsmasq->Address(), "web.korvel.test"});
  EXPECT_FALSE(run.err) << run.err.Message() << "\n" << run.output;
  EXPECT_EQ(run.output, "::1\n127.0.0.1\n");

  // The second half repeats the check through a proxy: the cipher and password given to ss-server
  // must be the same as those encoded in the key below.
  Result<testing::RunningPeer> ss = testing::StartSsServer("chacha20-ietf-poly1305", "cli-pw");
  ASSERT_TRUE(ss) << ss.error().Message();
  Result<testing::RunningUnbound> unbound = testing::StartUnbound();
  ASSERT_TRUE(unbound) << unbound.error().Message();
  const std::string key =
      "ss://" + Base64RawURLEncode("chacha20-ietf-poly1305:cli-pw") + "@" + ss->Address();
  // Joins flag and value with "=", where the run above passes them as two arguments, so both
  // spellings are covered. The do53 element follows the key and therefore reaches unbound through
  // ss-server.
  run = resolve({"--transport=" + key + "|do53:address=" + unbound->Address(), "v6.korvel.test"});
  EXPECT_FALSE(run.err) << run.err.Message() << "\n" << run.output;
  EXPECT_EQ(run.output, "2001:db8::1\n192.0.2.1\n");
}

// Each case pairs arguments with the message and exit status they must give. A missing name fails
// both lookups, and both errors are printed. A name with only a CNAME to a TXT record fails
// neither, so the tool itself reports that there are no addresses. A missing NAME argument is a
// usage error with status 2; the other failures have status 1.
TEST(KorvelCliResolve, FailuresExitNonZeroWithAClearMessage) {
  Result<testing::RunningUnbound> unbound = testing::StartUnbound();
  ASSERT_TRUE(unbound) << unbound.error().Message();
  struct Case {
    std::vector<std::string> args;
    // Only the start of the output has to match this; whatever follows is not compared.
    std::string want;
    std::string status;
  } cases[] = {
      {{"--transport", "do53:address=" + unbound->Address(), "missing.korvel.test"},
       "korvel-cli: AAAA lookup of missing.korvel.test failed: got RCodeNameError (3)\n"
       "A lookup of missing.korvel.test failed: got RCodeNameError (3)\n",
       "exit status 1"},
      {{"--transport", "do53:address=" + unbound->Address(), "cname.korvel.test"},
       "korvel-cli: no addresses found for cname.korvel.test\n",
       "exit status 1"},
      {{"--transport", "", "web.korvel.test"},
       "korvel-cli: failed to create resolver: the transport has no do53 or doh element to "
       "resolve with\n",
       "exit status 1"},
      {{"--transport", "do53:", "web.korvel.test"},
       "korvel-cli: failed to create resolver: must set an address\n",
       "exit status 1"},
      {{"--transport", "do53:address=" + unbound->Address()},
       "korvel-cli: expected exactly one NAME argument\n",
       "exit status 2"},
  };
  for (const Case& c : cases) {
    // The cases share the checks below, so the expected message is what identifies a failing one.
    SCOPED_TRACE(c.want);
    platform::CommandOutcome run = resolve(c.args);
    EXPECT_EQ(run.err.Message(), c.status);
    // substr stops at the end of a shorter output, so missing text shows up as a plain mismatch.
    EXPECT_EQ(run.output.substr(0, c.want.size()), c.want);
  }
}

}  // namespace
}  // namespace korvel
