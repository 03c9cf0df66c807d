/*
 * Checks how the tunnel address is set through netsh, how routes are set through one PowerShell
 * script, and how an address is recognised in command output. The helpers configure() and
 * setupRoutes() each build a configurator over a scripted process runner, call it once and hand
 * back what it returned, ran and logged as one value to assert on. The pause function passed in
 * records or ignores the duration, so ten seconds of retries take no real time. The route script
 * is checked as text and by how it is invoked.
 */
#include "platform/tun/windows_network_configurator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "base/logger.h"
#include "tests/support/fake_process_runner.h"

namespace korvel::platform::tun {
namespace {

using namespace std::chrono_literals;
using korvel::testing::FakeProcessRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Compared as a whole with the recorded command line, so quoting and spacing count as much as the
// words.
const std::string kShow = R"(netsh interface ip show address name="KorvelVPN")";
// A raw and a plain literal join into one line; the blank at the end of the raw one keeps the
// address and "mask" apart.
const std::string kSet =
    R"(netsh interface ip set address name="KorvelVPN" source=static addr=10.0.85.2 )"
    "mask=255.255.255.0 gateway=none";

// The program name is not part of args, so "interface", "ip", "show" puts the verb at index 2. The
// size test comes first so that a shorter command is never indexed out of range.
bool isShow(const Command& c) { return c.args.size() > 2 && c.args[2] == "show"; }

// netsh whose "show" prints `shown` and whose n-th "set" gives set(n).
FakeProcessRunner::Script netsh(std::string shown, std::function<CommandOutcome(int attempt)> set) {
  // The count lives behind a shared pointer because the lambda's captured values are const, and
  // because copies of the script must go on counting together.
  auto attempts = std::make_shared<int>(0);
  return [=](const Command& c) {
    // A "show" leaves the counter alone, so the number passed to `set` counts "set" commands only,
    // starting at 1.
    if (isShow(c)) return CommandOutcome{shown, Error()};
    return set(++*attempts);
  };
}

CommandOutcome failed(std::string output) {
  return CommandOutcome{std::move(output), Error::New("exit status 1")};
}

// What one Configure call did, with commands, log lines and pauses each in the order they
// happened.
struct ConfigureRun {
  Error err;
  std::vector<std::string> commands;
  std::vector<std::string> log;
  std::vector<Duration> pauses;
};

ConfigureRun configure(FakeProcessRunner::Script script, std::string_view address = "10.0.85.2") {
  auto runner = std::make_shared<FakeProcessRunner>(std::move(script));
  ConfigureRun run;
  // The recorder writes into `run`, which is declared first and therefore outlives the
  // configurator holding the reference.
  WindowsNetworkConfigurator configurator(runner, [&](Duration d) { run.pauses.push_back(d); });
  // Has to exist before Configure runs, or the opening log line would be missed.
  LogCapture log;
  run.err = configurator.Configure(address);
  run.commands = runner->CommandLines();
  run.log = log.Messages();
  return run;
}

TEST(WindowsConfigureTest, AnAddressAlreadyShownNeedsNoSet) {
  // The address stands behind a run of blanks and before a line end, as in a real listing. The
  // failing "set" is a tripwire: had it run, the command list below would hold more than the
  // "show".
  ConfigureRun run =
      configure(netsh("\r\nConfiguration for interface \"KorvelVPN\"\r\n    IP Address:       "
                      "                    10.0.85.2\r\n",
                      [](int) { return failed("must not run"); }));
  EXPECT_FALSE(run.err);
  EXPECT_THAT(run.commands, ElementsAre(kShow));
  EXPECT_THAT(run.log, ElementsAre("[Wintun] Configuring IP 10.0.85.2 via netsh... (Looping 10s)",
                                   "[Wintun] Success: IP 10.0.85.2 already present on attempt 1."));
  // Success on the first attempt returns before any pause.
  EXPECT_TRUE(run.pauses.empty());
}

TEST(WindowsConfigureTest, RetriesTheSetUntilItSucceeds) {
  // Attempts 1 and 2 fail and 3 succeeds. Each attempt asks "show" again before its "set", which
  // gives the three pairs of commands below.
  ConfigureRun run = configure(netsh("", [](int attempt) {
    if (attempt < 3) return failed("  The interface is not ready yet.\r\n");
    return CommandOutcome{"Ok.\r\n", Error()};
  }));
  EXPECT_FALSE(run.err);
  EXPECT_THAT(run.commands, ElementsAre(kShow, kSet, kShow, kSet, kShow, kSet));
  // Attempt 2 also fails but leaves no line, as only some failures are logged. The logged output
  // has lost its leading blanks and line end.
  EXPECT_THAT(run.log,
              ElementsAre("[Wintun] Configuring IP 10.0.85.2 via netsh... (Looping 10s)",
                          "[Wintun] Attempt 1/20 failed: exit status 1 | Out: The interface is not "
                          "ready yet.",
                          "[Wintun] Success: IP configured on attempt 3."));
  // One pause follows each failed attempt and none follows the success.
  EXPECT_THAT(run.pauses, ElementsAre(500ms, 500ms));
}

TEST(WindowsConfigureTest, ASetThatReportsTheObjectExistsCountsAsSuccess) {
  // The second text is the same message in Russian: netsh answers in the system's language, so
  // both wordings have to be recognised.
  for (std::string output : {"The object already exists.\r\n", "Объект уже существует.\r\n"}) {
    // The command still ends with exit status 1, so success here can come only from the text of
    // the output.
    ConfigureRun run = configure(netsh("", [&](int) { return failed(output); }));
    EXPECT_FALSE(run.err) << output;
    EXPECT_THAT(run.commands, ElementsAre(kShow, kSet));
    EXPECT_EQ(run.log.back(),
              "[Wintun] 'Object exists' error detected. Assuming success and proceeding.");
  }
}

// The attempt number is put into the output to show which attempt a message came from: the final
// error must carry 20, the last one.
TEST(WindowsConfigureTest, TwentyFailuresLogEveryFifthAttemptAndKeepTheLastOutputUntrimmed) {
  ConfigureRun run = configure(netsh("", [](int attempt) {
    return failed(fmt::format("  Element not found ({}).\r\n", attempt));
  }));
  // The gap after "Output:" is one blank of the message plus the two that begin the output; the
  // line end is kept as well. Only the log lines are trimmed.
  EXPECT_EQ(run.err.Message(),
            "failed to configure IP after 10s. Last error: exit status 1, Output:   Element not "
            "found (20).\r\n");
  // Twenty attempts of one "show" and one "set" each.
  EXPECT_EQ(run.commands.size(), 40u);
  // Failures are logged at attempts 1, 6, 11 and 16, so a long wait shows progress without twenty
  // lines.
  EXPECT_THAT(
      run.log,
      ElementsAre("[Wintun] Configuring IP 10.0.85.2 via netsh... (Looping 10s)",
                  "[Wintun] Attempt 1/20 failed: exit status 1 | Out: Element not found (1).",
                  "[Wintun] Attempt 6/20 failed: exit status 1 | Out: Element not found (6).",
                  "[Wintun] Attempt 11/20 failed: exit status 1 | Out: Element not found (11).",
                  "[Wintun] Attempt 16/20 failed: exit status 1 | Out: Element not found (16)."));
  // The last attempt is followed by a pause too: 20 pauses of 500ms make up the 10s named in the
  // error.
  EXPECT_EQ(run.pauses.size(), 20u);
  EXPECT_EQ(std::accumulate(run.pauses.begin(), run.pauses.end(), Duration{}), 10s);
}

TEST(WindowsConfigureTest, NetshThatCannotStartFailsWithTheStartErrorAndNoOutput) {
  Error cannot_start = Error::New("exec: \"netsh\": executable file not found in %PATH%");
  // Every command fails here, "show" included, so a "show" that cannot run must not end the loop
  // early; the twenty pauses below prove that it goes on.
  ConfigureRun run = configure([&](const Command&) { return CommandOutcome{"", cannot_start}; });
  EXPECT_EQ(run.err.Message(),
            "failed to configure IP after 10s. Last error: exec: \"netsh\": executable file not "
            "found in %PATH%, Output: ");
  EXPECT_EQ(run.pauses.size(), 20u);
}

TEST(WindowsConfigureTest, ALongerAddressWithTheSameDigitsIsNotTheAddress) {
  ConfigureRun run = configure(netsh("IP Address: 10.0.85.21\r\n", [](int) {
    return CommandOutcome{"Ok.", Error()};
  }));
  EXPECT_FALSE(run.err);
  EXPECT_THAT(run.commands, ElementsAre(kShow, kSet));
}

TEST(ListsAddressTest, MatchesTheWholeAddressOnly) {
  // The address may end the text or be followed by a line end or a prefix length such as "/24". A
  // digit directly before or after it, or a further ".1", makes it a different address.
  struct Case {
    std::string output;
    bool listed;
  } cases[] = {
      {"IP Address:                           10.0.85.2\r\n", true},
      {"IP-адрес:  10.0.85.2", true},
      {"4: KorvelVPN    inet 10.0.85.2/24 scope global KorvelVPN", true},
      {"10.0.85.2", true},
      {"10.0.85.21", false},
      {"110.0.85.2", false},
      {"10.0.85.2.1", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ListsAddress(c.output, "10.0.85.2"), c.listed) << c.output;
}

// Keeps whole Command values instead of joined lines, because the tests look at program, arguments
// and environment separately.
struct RoutesRun {
  Error err;
  std::vector<Command> commands;
  std::vector<std::string> log;
};

// Each address must be a valid literal, as the parse result is dereferenced at once. Order is
// kept, which the joined lists in the expectations rely on.
ServerRoute server(std::string host, std::vector<std::string> addresses) {
  ServerRoute route{.host = std::move(host), .addresses = {}};
  for (const std::string& a : addresses) route.addresses.push_back(*IpAddress::Parse(a));
  return route;
}

// Gives every command the same outcome. The tunnel's IPv6 address is fixed, while its IPv4 address
// can be replaced by a test.
RoutesRun setupRoutes(CommandOutcome outcome, const ServerRoute& route,
                      std::string_view address = "10.0.85.2") {
  auto runner = std::make_shared<FakeProcessRunner>([&](const Command&) { return outcome; });
  WindowsNetworkConfigurator configurator(runner, [](Duration) {});
  LogCapture log;
  RoutesRun run;
  run.err = configurator.SetupRoutes(route, address, "fd9e:a603:e72a::2");
  run.commands = runner->Commands();
  run.log = log.Messages();
  return run;
}

TEST(WindowsSetupRoutesTest, RunsTheOneScriptWithTheAddressesOfEachFamilyAsBoundData) {
  // The second case mixes families: its two IPv4 addresses are joined by a comma in their given
  // order, and the IPv6 one goes to its own variable. The third has no addresses at all.
  struct Case {
    ServerRoute route;
    std::string ipv4, ipv6;
  } cases[] = {
      {server("203.0.113.5", {"203.0.113.5"}), "203.0.113.5", ""},
      {server("vpn.example.test", {"203.0.113.5", "2001:db8::5", "203.0.113.6"}),
       "203.0.113.5,203.0.113.6", "2001:db8::5"},
      {server("", {}), "", ""},
  };
  for (const Case& c : cases) {
    // Names the failing case by its host; for the last case that is empty.
    SCOPED_TRACE(c.route.host);
    RoutesRun run = setupRoutes({"", Error()}, c.route);
    EXPECT_FALSE(run.err);
    ASSERT_EQ(run.commands.size(), 1u);
    const Command& command = run.commands[0];
    EXPECT_EQ(command.program, "powershell");
    // The script argument is the same constant in every case, so whatever varies has to travel in
    // the environment.
    EXPECT_THAT(command.args, ElementsAre("-NoProfile", "-NonInteractive", "-Command",
                                          std::string(kRouteScript)));
    // The order of the variables is checked too, and a family without addresses still gets its
    // variable, set to empty text.
    EXPECT_THAT(command.env,
                ElementsAre(Pair("KORVEL_SERVER_IPV4", c.ipv4), Pair("KORVEL_SERVER_IPV6", c.ipv6),
                            Pair("KORVEL_TUN_ADDRESS", "10.0.85.2"),
                            Pair("KORVEL_TUN_ADDRESS6", "fd9e:a603:e72a::2")));
    EXPECT_THAT(run.log, ElementsAre("[Routing] Configuring routes for Server: " + c.route.host +
                                         ", TUN: 10.0.85.2...",
                                     "[Routing] Routes configured successfully."));
  }
}

TEST(WindowsSetupRoutesTest, WithoutAnIPv6DefaultRouteTheSkippedIPv6IsLogged) {
  // The script reports the missing route by a marker line in its output while still succeeding, so
  // the run as a whole is no error.
  RoutesRun run = setupRoutes({"no-ipv6-default-route\r\n", Error()},
                              server("vpn.example.test", {"2001:db8::5", "198.18.3.1", "fd00::2"}));
  EXPECT_FALSE(run.err);
  EXPECT_THAT(run.log,
              ElementsAre("[Routing] Configuring routes for Server: vpn.example.test, TUN: "
                          "10.0.85.2...",
                          "[Routing] No IPv6 default route: skipping the route to 2001:db8::5",
                          "[Routing] No IPv6 default route: skipping the route to fd00::2",
                          "[Routing] No IPv6 default route: the tunnel carries IPv4 only",
                          "[Routing] Routes configured successfully."));
}

TEST(WindowsSetupRoutesTest, AHostileAddressStaysDataAndTheScriptTextNeverChanges) {
  // Closes a quoted string, begins another command and adds both kinds of quote, so it would
  // change the script if it were ever pasted into its text. It serves as host and as tunnel
  // address at once.
  const std::string hostile = "1.2.3.4'; Remove-Item -Recurse C:\\; '\"$(whoami)";
  RoutesRun run = setupRoutes({"", Error()}, server(hostile, {"203.0.113.5"}), hostile);
  ASSERT_EQ(run.commands.size(), 1u);
  EXPECT_EQ(run.commands[0].args.back(), kRouteScript);
  // Index 2 is KORVEL_TUN_ADDRESS, which must hold the text exactly as given, without escaping.
  EXPECT_EQ(run.commands[0].env[2].second, hostile);
  for (const std::string& arg : run.commands[0].args) {
    EXPECT_THAT(arg, ::testing::Not(HasSubstr("Remove-Item")));
  }
}

TEST(WindowsSetupRoutesTest, AFailedScriptGivesItsExitStatusAndOutput) {
  RoutesRun run = setupRoutes(
      {"Write-Error: No default gateway found\r\n", Error::New("exit status 1")}, server("", {}));
  // The script's output goes into the error unchanged, line end included.
  EXPECT_EQ(run.err.Message(),
            "failed to setup routes: exit status 1, output: Write-Error: No default gateway "
            "found\r\n");
  // Only the opening line is logged: the success line must be absent, and the failure is left to
  // the returned error.
  EXPECT_THAT(run.log, ElementsAre("[Routing] Configuring routes for Server: , TUN: 10.0.85.2..."));
}

TEST(RouteScriptTest, FollowsTheRouteStepsWithoutDoubleQuotes) {
  // Double quotes would need escaping on the Windows command line.
  EXPECT_EQ(kRouteScript.find('"'), std::string_view::npos);
  // Neighbouring literals without a comma between them form one step. Each step is searched for on
  // its own, so this loop proves presence but not order.
  for (std::string_view step : {
           "param([string]$ServerIPv4, [string]$ServerIPv6, [string]$TunAddress, "
           "[string]$TunAddress6)",
           "$ErrorActionPreference = 'Stop'",
           "Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object -Property RouteMetric | "
           "Select-Object -First 1",
           "Write-Error 'No default gateway found'; exit 1",
           "foreach ($address in @($ServerIPv4 -split ',' | Where-Object { $_ -ne '' }))",
           "$serverPrefix = $address + '/32'",
           "Get-NetRoute -DestinationPrefix $serverPrefix -ErrorAction SilentlyContinue",
           "New-NetRoute -DestinationPrefix $serverPrefix -NextHop $oldGateway -InterfaceIndex "
           "$oldInterfaceIndex -RouteMetric 1",
           "Get-NetRoute -DestinationPrefix '::/0' -ErrorAction SilentlyContinue | Sort-Object "
           "-Property RouteMetric | Select-Object -First 1",
           "Write-Output 'no-ipv6-default-route'",
           "if ($defaultRoute6) {",
           "$serverPrefix = $address + '/128'",
           "New-NetRoute -DestinationPrefix $serverPrefix -NextHop $defaultRoute6.NextHop "
           "-InterfaceIndex $defaultRoute6.InterfaceIndex -RouteMetric 1",
           "Get-NetIPAddress -IPAddress $TunAddress",
           "Write-Error 'TUN Interface not found'; exit 1",
           "foreach ($prefix in @('0.0.0.0/1', '128.0.0.0/1'))",
           "Get-NetRoute -DestinationPrefix $prefix -ErrorAction SilentlyContinue",
           "New-NetRoute -DestinationPrefix $prefix -InterfaceIndex $tunIndex -RouteMetric 1",
           "Get-NetIPAddress -InterfaceIndex $tunIndex -IPAddress $TunAddress6 -ErrorAction "
           "SilentlyContinue",
           "New-NetIPAddress -InterfaceIndex $tunIndex -IPAddress $TunAddress6 -PrefixLength 64 "
           "-PolicyStore ActiveStore",
           "foreach ($prefix in @('::/1', '8000::/1'))",
           "-ServerIPv4 $env:KORVEL_SERVER_IPV4 -ServerIPv6 $env:KORVEL_SERVER_IPV6 -TunAddress "
           "$env:KORVEL_TUN_ADDRESS -TunAddress6 $env:KORVEL_TUN_ADDRESS6",
       }) {
    EXPECT_THAT(std::string(kRouteScript), HasSubstr(std::string(step)));
  }
  // The configurator recognises the missing IPv6 route by this constant, so the script has to
  // print exactly the same text.
  EXPECT_THAT(std::string(kRouteScript), HasSubstr(std::string(kNoIPv6DefaultRoute)));
  // The IPv6 part comes after the IPv4 halves, so a failure there that is let
  // pass can never cost IPv4 its routes.
  EXPECT_LT(kRouteScript.find("'0.0.0.0/1', '128.0.0.0/1'"), kRouteScript.find("$TunAddress6 -"));
}

}  // namespace
}  // namespace korvel::platform::tun
