// No password and no key body may reach a log line or an error text, whatever
// the form of the element: every form of every element type, every error path
// of building and using a chain, the route's host, and what korvel-cli prints.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/bypass_route.h"
#include "app/tunnel_config.h"
#include "base/base64.h"
#include "configurl/default_providers.h"
#include "tests/shadowsocks/cli_run.h"
#include "tests/support/peer_local_servers.h"
#include "tests/support/peer_process.h"

namespace korvel {
namespace {

// Planted where a password or another private value goes. A plain search misses it inside base64,
// which is why fixtures also list their encoded bodies.
constexpr char kMarker[] = "PWMARK";

// One config and what must stay hidden in it. `secrets` may be empty when the marker stands in the
// config in plain text. A config that names an outside host sets `local` to false: it is still
// parsed and built, but not dialled or run.
struct Fixture {
  std::string name;
  std::string config;
  // Besides the marker: key bodies (base64 and decoded) that must not show.
  std::vector<std::string> secrets;
  // Only loopback hosts: the chain may be used and handed to korvel-cli.
  bool local = true;
};

// Unpadded and URL-safe, so the result has no '=', '+' or '/' that could be taken for URL syntax.
std::string b64(const std::string& text) { return Base64RawURLEncode(text); }

// Builds the table around `closed`, a loopback host and port. It ends up inside the encoded bodies
// as well as in plain URLs, so those bodies change with the port and have to be computed here.
std::vector<Fixture> fixtures(const std::string& closed) {
  const std::string sip002 = b64("aes-128-gcm:" + std::string(kMarker));
  const std::string legacy_text = "aes-128-gcm:PW" + std::string(kMarker) + "@" + closed;
  const std::string legacy = b64(legacy_text);
  // The password is "p@PWMARK". Cutting at the first '@' instead of the last would leave the
  // marker in what is taken for the host, and hosts do get printed.
  const std::string at_text = "chacha20-ietf-poly1305:p@" + std::string(kMarker) + "@" + closed;
  std::string escaped = legacy;
  // Index 4 holds 'L', which becomes "%4C", so one character turns into three and the untouched
  // rest starts at 4 + 3 = 7. The table lists escaped.substr(7) too, because a text that undoes
  // the escape no longer contains `escaped` but still contains that tail.
  escaped.replace(4, 1, "%" + fmt::format("{:02X}", static_cast<int>(legacy[4])));
  // The text is 30 bytes and the port. Five digits make 35, two more than a multiple of three, so
  // the encoding ends in one '='.
  const std::string padded = Base64StdEncode("aes-128-gcm:" + std::string(kMarker) + "1@" + closed);
  const std::string bad_prefix_text =
      "aes-128-gcm:" + std::string(kMarker) + "@" + closed + "/?prefix=%FF";
  const std::string rc4_text = "rc4-md5:" + std::string(kMarker) + "@" + closed;
  const std::string bad_port_text = "aes-128-gcm:" + std::string(kMarker) + "@127.0.0.1:x";
  return {
      {"SIP002 key", "ss://" + sip002 + "@" + closed + "/?outline=1#Tag", {sip002}},
      {"SIP002 key, standard base64",
       "ss://" + Base64StdEncode("aes-128-gcm:" + std::string(kMarker) + "xy") + "@" + closed,
       {Base64StdEncode("aes-128-gcm:" + std::string(kMarker) + "xy")}},
      {"SIP002 key, plain user-info",
       "ss://aes-128-gcm:" + std::string(kMarker) + "@" + closed,
       {}},
      {"SIP002 key without '//'", "ss:aes-128-gcm:" + std::string(kMarker) + "@" + closed, {}},
      {"SIP002 key, unsupported cipher",
       "ss://" + b64("rc4-md5:" + std::string(kMarker)) + "@" + closed,
       {b64("rc4-md5:" + std::string(kMarker))}},
      {"SIP002 key, bad port", "ss://" + sip002 + "@127.0.0.1:x", {sip002}},
      {"legacy key", "ss://" + legacy + "#Home%20server", {legacy, legacy_text}},
      {"legacy key, tag with '%'", "ss://" + legacy + "#50%", {legacy, legacy_text}},
      {"legacy key, password with '@'", "ss://" + b64(at_text), {b64(at_text), at_text}},
      {"legacy key followed by a port", "ss://" + legacy + ":8388", {legacy, legacy_text}},
      {"legacy key with a %xx escape",
       "ss://" + escaped,
       {escaped, escaped.substr(7), legacy_text}},
      {"legacy key, padded standard base64", "ss://" + padded, {padded}},
      {"legacy key, unsupported cipher", "ss://" + b64(rc4_text), {b64(rc4_text), rc4_text}},
      {"legacy key, bad port", "ss://" + b64(bad_port_text), {b64(bad_port_text), bad_port_text}},
      {"legacy key, bad prefix",
       "ss://" + b64(bad_prefix_text),
       {b64(bad_prefix_text), bad_prefix_text}},
      {"legacy key without '//'", "ss:" + legacy, {legacy, legacy_text}},
      {"legacy key without its type", legacy, {legacy, legacy_text}},
      // The three fuzzer inputs, as found.
      {"fuzz: legacy key without @host",
       "ss://YWVzLTEyOC1nY206UFdNQVJL",
       {"YWVzLTEyOC1nY206UFdNQVJL", "aes-128-gcm:PWMARK"}},
      {"fuzz: legacy key with '/' in its base64",
       "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTo/UFdNQVJLQDEyNy4wLjAuMTo4Mzg4",
       {"Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTo", "UFdNQVJLQDEyNy4wLjAuMTo4Mzg4",
        "PWMARK@127.0.0.1:8388"}},
      {"fuzz: '/' in a SOCKS5 password", "socks5://user:PWMARK:/@proxy.example:1080", {}, false},
      {"SOCKS5 credentials", "socks5://user:" + std::string(kMarker) + "@" + closed, {}},
      {"SOCKS5 without '//'", "socks5:user:" + std::string(kMarker) + "@" + closed, {}},
      {"SOCKS5 password with '/', '?', '@'",
       "socks5://user:a/b?c@" + std::string(kMarker) + "@" + closed,
       {}},
      {"SOCKS5 password with '#'", "socks5://user:" + std::string(kMarker) + "#x@" + closed, {}},
      {"SOCKS5 password with a bad escape",
       "socks5://user:" + std::string(kMarker) + "%zz@" + closed,
       {}},
      {"SOCKS5 password too long",
       "socks5://user:" + std::string(kMarker) + std::string(300, 'p') + "@" + closed,
       {}},
      {"SOCKS5 bad port", "socks5://user:" + std::string(kMarker) + "@127.0.0.1:x", {}},
      {"chain of SOCKS5 and a legacy key",
       "socks5://user:" + std::string(kMarker) + "@" + closed + "|ss://" + legacy,
       {legacy, legacy_text}},
      {"stream elements under a key",
       "split:2|tlsfrag:1|disorder:1|ss://" + legacy,
       {legacy, legacy_text}},
      {"options and URLs of the other types",
       "tls:sni=a.example&certname=" + std::string(kMarker) + "|ws:tcp_path=/" +
           std::string(kMarker) +
           "|override:host=127.0.0.1|do53:address=127.0.0.1:9|doh:url=https://user:" +
           std::string(kMarker) + "@127.0.0.1:9/dns-query|ss://" + sip002 + "@" + closed,
       {sip002}},
      {"user-info in an element written like a URL",
       "tls://user:" + std::string(kMarker) + "@127.0.0.1:9|ss://" + sip002 + "@" + closed,
       {sip002}},
  };
}

// Looks for whole strings: a text that shows just a piece of a body passes unless that piece is
// listed too, as the tail of the escaped key is.
void expectNoSecret(const std::string& what, const std::string& text, const Fixture& f) {
  EXPECT_EQ(text.find(kMarker), std::string::npos) << what << ": " << text;
  for (const std::string& secret : f.secrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << what << " shows " << secret << ": " << text;
  }
}

TEST(ConfigSecrets, NoLogLineOrErrorShowsAPasswordOrAKeyBody) {
  // Nothing is expected to listen on this port, so using a chain through it should fail and give
  // an error text to check.
  Result<uint16_t> closed_port = testing::FreeLoopbackPort();
  ASSERT_TRUE(closed_port);
  const std::string closed = "127.0.0.1:" + std::to_string(*closed_port);
  for (const Fixture& f : fixtures(closed)) {
    SCOPED_TRACE(f.name + ": " + f.config);
    // Stops at a fixture with nothing to search for, which would pass the checks below without
    // testing anything. A bare legacy key gets through by its secrets, a SOCKS5 URL by its marker.
    ASSERT_TRUE(f.config.find(kMarker) != std::string::npos || !f.secrets.empty());
    expectNoSecret("log line", "[VPN] Connecting with config: " + app::MaskedConfig(f.config), f);
    // The route's host is logged and handed to the route commands.
    expectNoSecret("route host", app::ServerHost(f.config), f);
    // Both outcomes have a text to check: an accepted chain is printed in its redacted form, a
    // rejected one through its error.
    if (auto chain = configurl::ParseConfig(f.config); chain.ok()) {
      expectNoSecret("masked chain", configurl::RedactedChain(chain->get()), f);
    } else {
      expectNoSecret("parse error", chain.error().Message(), f);
    }

    auto providers = configurl::NewDefaultProviders();
    auto dialer = providers->NewStreamDialer(Context::Background(), f.config);
    // A config that cannot be built is an expected outcome here, and its error is one more text to
    // search. Only local fixtures go on to dial, so no outside host is contacted by that step.
    if (!dialer) {
      expectNoSecret("stream dialer error", dialer.error().Message(), f);
    } else if (f.local) {
      auto conn = (*dialer)->DialStream(Context::Background(), closed);
      if (conn) (*conn)->Close();
      if (!conn) expectNoSecret("dial error", conn.error().Message(), f);
    }
    auto listener = providers->NewPacketListener(Context::Background(), f.config);
    if (!listener) {
      expectNoSecret("packet listener error", listener.error().Message(), f);
    } else if (f.local) {
      auto socket = (*listener)->ListenPacket(Context::Background());
      if (socket) (*socket)->Close();
      if (!socket) expectNoSecret("listen error", socket.error().Message(), f);
    }

    if (!f.local) continue;
    for (const char* command : {"dial", "udp"}) {
      // The exit status is not looked at, since configs that cannot work are run here too; only
      // the two texts count. Input closes right after "hello", so the command is not left waiting
      // for more.
      testing::CliRun run = testing::RunKorvelCli(
          {command, "--wait", "0.2", "--transport", f.config, closed}, "hello\n", false);
      expectNoSecret(std::string(command) + " errors", run.err, f);
      expectNoSecret(std::string(command) + " output", run.out, f);
    }
  }
}

}  // namespace
}  // namespace korvel
