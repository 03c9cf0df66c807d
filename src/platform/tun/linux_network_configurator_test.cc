/*
 * Pins down the ip command lines that LinuxNetworkConfigurator runs, their order, its error texts
 * and its log lines. A scripted runner answers in place of the ip program, so the tests need no
 * privileges and no particular routing table. The route tests pass their answers and a server to
 * setupRoutes, then compare the recorded RoutesRun with the expected sequence. Lookups are
 * recorded like changes, so a reordered or additional lookup also shows up as a difference.
 */
#include "platform/tun/linux_network_configurator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/logger.h"
#include "tests/support/fake_process_runner.h"

namespace korvel::platform::tun {
namespace {

using korvel::testing::CommandLine;
using korvel::testing::FakeProcessRunner;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// These strings serve both as expected commands and as keys of the answer table, so they must
// match the configurator's arguments word for word.
const std::string kDefaults = "ip -4 -j route show exact 0.0.0.0/0";
const std::string kDefaults6 = "ip -6 -j route show exact ::/0";
// Must be defined before kTunnelRoutes, which copies its value while the file's globals are
// initialized in order.
const std::string kSetAddress6 = "ip -6 address replace fd9e:a603:e72a::2/64 dev KorvelVPN nodad";
// There is no "type" field here; the configurator accepts such a route as unicast.
const std::string kOneDefault6 =
    R"([{"dst":"default","gateway":"fe80::1","dev":"veth0","metric":1024}])";
// The IPv4 halves, then the adapter's IPv6 address and the IPv6 halves, each
// added after a lookup that found none.
const std::vector<std::string> kTunnelRoutes = {
    "ip -4 -j route show exact 0.0.0.0/1",
    "ip -4 route add 0.0.0.0/1 dev KorvelVPN metric 1",
    "ip -4 -j route show exact 128.0.0.0/1",
    "ip -4 route add 128.0.0.0/1 dev KorvelVPN metric 1",
    kSetAddress6,
    "ip -6 -j route show exact ::/1",
    "ip -6 route add ::/1 dev KorvelVPN metric 1",
    "ip -6 -j route show exact 8000::/1",
    "ip -6 route add 8000::/1 dev KorvelVPN metric 1",
};

// `first` followed by `rest`.
std::vector<std::string> then(std::vector<std::string> first,
                              const std::vector<std::string>& rest) {
  // The first list is a copy, so appending leaves the caller's list unchanged.
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}
// The adapter is looked up by its address, not by its name, before the tunnel routes are added.
const std::string kTunAddress = "ip -4 -j address show to 10.0.85.2/32";
// Only ifname is read from this answer; it becomes the dev of the tunnel routes.
const std::string kTunHolder = R"([{"ifindex":4,"ifname":"KorvelVPN","flags":["UP"]}])";
// A route without a metric counts as metric 0 when the best one is chosen.
const std::string kOneDefault =
    R"([{"dst":"default","gateway":"198.18.0.1","dev":"veth0","flags":[]}])";

// `ip` answering from a table of command lines; lookups not in it find nothing
// and changes succeed.
FakeProcessRunner::Script ip(std::map<std::string, CommandOutcome> answers) {
  return [answers = std::move(answers)](const Command& c) {
    auto it = answers.find(CommandLine(c));
    if (it != answers.end()) return it->second;
    // The lookups of SetupRoutes carry -j and must print a JSON array: "[]" means nothing found,
    // whereas an empty text would be an error. The address listing in Configure has no -j and gets
    // an empty text, which lists no address.
    bool lookup = std::find(c.args.begin(), c.args.end(), "-j") != c.args.end();
    return CommandOutcome{lookup ? "[]" : "", Error()};
  };
}

CommandOutcome ok(std::string output) { return {std::move(output), Error()}; }

// What one SetupRoutes call left behind. Commands are in the order they ran, so their number tells
// how far a failing call got.
struct RoutesRun {
  Error err;
  std::vector<std::string> commands;
  std::vector<std::string> log;
};

// The server `host` standing for the given addresses (a literal for itself).
ServerRoute server(std::string host, std::vector<std::string> addresses = {}) {
  // Has to come before host is moved from. An empty host with no addresses stays without addresses
  // and therefore asks for no host routes.
  if (addresses.empty() && !host.empty()) addresses = {host};
  ServerRoute route{.host = std::move(host), .addresses = {}};
  // The parsed value is used directly, so tests must pass valid address literals.
  for (const std::string& a : addresses) route.addresses.push_back(*IpAddress::Parse(a));
  return route;
}

RoutesRun setupRoutes(std::map<std::string, CommandOutcome> answers, const ServerRoute& host) {
  auto runner = std::make_shared<FakeProcessRunner>(ip(std::move(answers)));
  LinuxNetworkConfigurator configurator(runner, [](Duration) {});
  // Created before the call because SetupRoutes logs its first line before running a command.
  LogCapture log;
  RoutesRun run;
  // These addresses also appear in kTunAddress and kSetAddress6. Changing them in one place only
  // would leave the adapter lookup unanswered or the expected commands wrong.
  run.err = configurator.SetupRoutes(host, "10.0.85.2", "fd9e:a603:e72a::2");
  run.commands = runner->CommandLines();
  run.log = log.Messages();
  return run;
}

TEST(LinuxConfigureTest, SetsTheAddressWithIpWhenItIsNotListed) {
  auto runner = std::make_shared<FakeProcessRunner>(ip({}));
  // The empty pause keeps a failing attempt from really sleeping; success on the first attempt
  // does not call it.
  LinuxNetworkConfigurator configurator(runner, [](Duration) {});
  LogCapture log;
  EXPECT_FALSE(configurator.Configure("10.0.85.2"));
  // The listing is empty, so the address is set next, with the /24 that Configure adds.
  EXPECT_THAT(runner->CommandLines(), ElementsAre("ip -4 -o address show dev KorvelVPN",
                                                  "ip -4 address add 10.0.85.2/24 dev KorvelVPN"));
  // The [Wintun] prefix appears on Linux too, as these lines come from the shared retry loop.
  EXPECT_THAT(log.Messages(),
              ElementsAre("[Wintun] Configuring IP 10.0.85.2 via ip... (Looping 10s)",
                          "[Wintun] Success: IP configured on attempt 1."));
}

TEST(LinuxSetupRoutesTest, AddsTheServerRouteThroughTheBestDefaultAndBothHalves) {
  RoutesRun run = setupRoutes(
      {{kDefaults, ok(R"([{"type":"unreachable","dst":"default","dev":"lo","metric":0},)"
                      R"({"dst":"default","gateway":"198.18.0.9","dev":"veth1","metric":50},)"
                      R"({"dst":"default","gateway":"198.18.0.1","dev":"veth0","metric":5}])")},
       {kDefaults6, ok(kOneDefault6)},
       {kTunAddress, ok(kTunHolder)}},
      server("203.0.113.5"));
  EXPECT_FALSE(run.err) << run.err.Message();
  EXPECT_THAT(run.commands,
              ElementsAreArray(then({kDefaults, "ip -4 -j route show exact 203.0.113.5/32",
                                     "ip -4 route add 203.0.113.5/32 via 198.18.0.1 dev veth0 "
                                     "metric 1",
                                     kDefaults6, kTunAddress},
                                    kTunnelRoutes)));
  EXPECT_THAT(run.log, ElementsAre("[Routing] Configuring routes for Server: 203.0.113.5, TUN: "
                                   "10.0.85.2...",
                                   "[Routing] Routes configured successfully."));
}

TEST(LinuxSetupRoutesTest, LeavesExistingRoutesAloneAndSkipsAnEmptyHost) {
  // One half of each family already exists on another interface. Only the exact prefix matters,
  // not the device, so those halves are looked up but not added, while the missing ones still are.
  RoutesRun with_host = setupRoutes(
      {{kDefaults, ok(kOneDefault)},
       {kDefaults6, ok(kOneDefault6)},
       {"ip -4 -j route show exact 203.0.113.5/32",
        ok(R"([{"dst":"203.0.113.5","gateway":"198.18.0.1","dev":"veth0","metric":1}])")},
       {kTunAddress, ok(kTunHolder)},
       {"ip -4 -j route show exact 0.0.0.0/1", ok(R"([{"dst":"0.0.0.0/1","dev":"other"}])")},
       {"ip -6 -j route show exact 8000::/1", ok(R"([{"dst":"8000::/1","dev":"other"}])")}},
      server("203.0.113.5"));
  EXPECT_FALSE(with_host.err);
  EXPECT_THAT(
      with_host.commands,
      ElementsAre(kDefaults, "ip -4 -j route show exact 203.0.113.5/32", kDefaults6, kTunAddress,
                  "ip -4 -j route show exact 0.0.0.0/1", "ip -4 -j route show exact 128.0.0.0/1",
                  "ip -4 route add 128.0.0.0/1 dev KorvelVPN metric 1", kSetAddress6,
                  "ip -6 -j route show exact ::/1", "ip -6 route add ::/1 dev KorvelVPN metric 1",
                  "ip -6 -j route show exact 8000::/1"));

  // Without server addresses the host route step is skipped, but both default routes are still
  // looked up and the tunnel routes still added.
  RoutesRun no_host = setupRoutes(
      {{kDefaults, ok(kOneDefault)}, {kDefaults6, ok(kOneDefault6)}, {kTunAddress, ok(kTunHolder)}},
      server(""));
  EXPECT_FALSE(no_host.err);
  EXPECT_THAT(no_host.commands,
              ElementsAreArray(then({kDefaults, kDefaults6, kTunAddress}, kTunnelRoutes)));
}

TEST(LinuxSetupRoutesTest, ADefaultRouteWithoutGatewayLeadsStraightOutOfItsInterface) {
  RoutesRun run = setupRoutes({{kDefaults, ok(R"([{"dst":"default","dev":"ppp0","flags":[]}])")},
                               {kTunAddress, ok(kTunHolder)}},
                              server("203.0.113.5"));
  EXPECT_FALSE(run.err);
  // Index 2 follows the default route lookup and the lookup of the host prefix. With no gateway in
  // the answer, the command has no "via" part.
  EXPECT_EQ(run.commands[2], "ip -4 route add 203.0.113.5/32 dev ppp0 metric 1");
}

TEST(LinuxSetupRoutesTest, EveryAddressOfANamedServerGetsAHostRouteOfItsFamily) {
  // The addresses alternate between families, yet the IPv4 ones are handled first, before the IPv6
  // default route is even looked up. For IPv6, metric 600 beats 1024, so 2001:db8::5 goes via
  // fe80::9 on wlan0. 2001:db8::7 already has a route and gets a lookup only.
  RoutesRun run = setupRoutes(
      {{kDefaults, ok(kOneDefault)},
       {kDefaults6, ok(R"([{"dst":"default","gateway":"fe80::1","dev":"veth0","metric":1024},)"
                       R"({"dst":"default","gateway":"fe80::9","dev":"wlan0","metric":600}])")},
       {"ip -6 -j route show exact 2001:db8::7/128",
        ok(R"([{"dst":"2001:db8::7","gateway":"fe80::1","dev":"veth0","metric":1}])")},
       {kTunAddress, ok(kTunHolder)}},
      server("vpn.example.test", {"203.0.113.5", "2001:db8::5", "203.0.113.6", "2001:db8::7"}));
  EXPECT_FALSE(run.err) << run.err.Message();
  EXPECT_THAT(run.commands, ElementsAreArray(then(
                                {kDefaults, "ip -4 -j route show exact 203.0.113.5/32",
                                 "ip -4 route add 203.0.113.5/32 via 198.18.0.1 dev veth0 metric 1",
                                 "ip -4 -j route show exact 203.0.113.6/32",
                                 "ip -4 route add 203.0.113.6/32 via 198.18.0.1 dev veth0 metric 1",
                                 kDefaults6, "ip -6 -j route show exact 2001:db8::5/128",
                                 "ip -6 route add 2001:db8::5/128 via fe80::9 dev wlan0 metric 1",
                                 "ip -6 -j route show exact 2001:db8::7/128", kTunAddress},
                                kTunnelRoutes)));
  EXPECT_THAT(run.log, ElementsAre("[Routing] Configuring routes for Server: vpn.example.test, "
                                   "TUN: 10.0.85.2...",
                                   "[Routing] Routes configured successfully."));
}

// Without an IPv6 default route no IPv6 traffic leaves the machine, and a
// server address without its host route must fail at once rather than loop
// into the tunnel: IPv6 gets no routes at all.
TEST(LinuxSetupRoutesTest, WithoutAnIPv6DefaultRouteIPv6GetsNoRoutesAndALogLine) {
  // None listed, or a kernel without IPv6 refusing the lookup.
  for (CommandOutcome answer :
       {ok("[]"), CommandOutcome{"Error: Address family not supported by protocol.\n",
                                 Error::New("exit status 2")}}) {
    SCOPED_TRACE(answer.output);
    // The server has one address of each family: the IPv6 one is skipped with a log line, while
    // the IPv4 one still gets its host route. The failed IPv6 lookup must give the same commands
    // and log as an empty list, and no error.
    RoutesRun run = setupRoutes(
        {{kDefaults, ok(kOneDefault)}, {kDefaults6, answer}, {kTunAddress, ok(kTunHolder)}},
        server("fd00::2", {"fd00::2", "198.18.3.1"}));
    EXPECT_FALSE(run.err) << run.err.Message();
    EXPECT_THAT(run.commands,
                ElementsAre(kDefaults, "ip -4 -j route show exact 198.18.3.1/32",
                            "ip -4 route add 198.18.3.1/32 via 198.18.0.1 dev veth0 metric 1",
                            kDefaults6, kTunAddress, "ip -4 -j route show exact 0.0.0.0/1",
                            "ip -4 route add 0.0.0.0/1 dev KorvelVPN metric 1",
                            "ip -4 -j route show exact 128.0.0.0/1",
                            "ip -4 route add 128.0.0.0/1 dev KorvelVPN metric 1"));
    EXPECT_THAT(run.log,
                ElementsAre("[Routing] Configuring routes for Server: fd00::2, TUN: 10.0.85.2...",
                            "[Routing] No IPv6 default route: skipping the route to fd00::2",
                            "[Routing] No IPv6 default route: the tunnel carries IPv4 only",
                            "[Routing] Routes configured successfully."));
  }
}

// With an IPv6 default route, IPv6 that cannot go into the adapter would leave
// beside the tunnel: the routes fail.
TEST(LinuxSetupRoutesTest, WithAnIPv6DefaultRouteAFailedIPv6StepFailsTheRoutes) {
  const CommandOutcome refused{"RTNETLINK answers: Permission denied\n",
                               Error::New("exit status 2")};
  // The number of commands includes the failing one. Three lookups and four commands for the IPv4
  // halves come first, so setting the IPv6 address is the 8th. Lookup and addition of ::/1 and
  // then of 8000::/1 make the last addition the 12th.
  struct Case {
    std::string failing;
    size_t commands;
  } cases[] = {
      {kSetAddress6, 8},
      {"ip -6 route add 8000::/1 dev KorvelVPN metric 1", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    RoutesRun run = setupRoutes({{kDefaults, ok(kOneDefault)},
                                 {kDefaults6, ok(kOneDefault6)},
                                 {kTunAddress, ok(kTunHolder)},
                                 {c.failing, refused}},
                                server(""));
    EXPECT_EQ(run.err.Message(),
              "failed to setup routes: exit status 2, output: RTNETLINK answers: Permission "
              "denied\n");
    EXPECT_EQ(run.commands.size(), c.commands);
    EXPECT_EQ(run.commands.back(), c.failing);
    // Only the opening line is logged; the success line must not appear after a failure.
    EXPECT_EQ(run.log.size(), 1u);
  }
}

TEST(LinuxSetupRoutesTest, FailuresStopAtTheFailedStep) {
  // The counts show where each case stops. The missing adapter is noticed at the 5th command: IPv4
  // default, host route lookup, host route addition, IPv6 default, adapter lookup. The refused
  // host route is the 3rd, and the other two cases end at the first lookup.
  struct Case {
    std::string name;
    std::map<std::string, CommandOutcome> answers;
    std::string error;
    size_t commands;
  } cases[] = {
      {"no default route", {}, "failed to setup routes: No default gateway found, output: ", 1},
      {"adapter address nowhere",
       {{kDefaults, ok(kOneDefault)}},
       "failed to setup routes: TUN Interface not found, output: ",
       5},
      {"ip refuses a route",
       {{kDefaults, ok(kOneDefault)},
        {"ip -4 route add 203.0.113.5/32 via 198.18.0.1 dev veth0 metric 1",
         {"Error: Nexthop has invalid gateway.\n", Error::New("exit status 2")}}},
       "failed to setup routes: exit status 2, output: Error: Nexthop has invalid gateway.\n",
       3},
      {"unreadable lookup",
       {{kDefaults, ok("not json")}},
       "failed to setup routes: unexpected output of ip, output: not json",
       1},
  };
  for (Case& c : cases) {
    RoutesRun run = setupRoutes(c.answers, server("203.0.113.5"));
    EXPECT_EQ(run.err.Message(), c.error) << c.name;
    EXPECT_EQ(run.commands.size(), c.commands) << c.name;
    // In the missing adapter case there is no IPv6 default route either, but the line about an
    // IPv4-only tunnel would come later, so one line remains.
    EXPECT_EQ(run.log.size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace korvel::platform::tun
