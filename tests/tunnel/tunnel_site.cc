/*
 * Builds the two-sided network that the tunnel tests run in and reads back what happens there.
 * ServerSite::Start links the client to a new server namespace through a veth pair and starts
 * ss-server, an HTTP server and dnsmasq behind it, so it has to succeed before servers or
 * addresses are added. A ClientExec turns an argv into one that runs on the client's side, and the
 * route, adapter, curl and dig helpers pass their commands through it to RunCommand. Capture
 * records packets on veth-c, and Leaks and PacketsOf sift the lines it returns. Setup failures are
 * recorded as gtest failures as well as returned.
 */
#include "tunnel_site.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "base/base64.h"

namespace korvel::tunnel::testing {
namespace {

using namespace std::chrono_literals;
using network::testing::RunCommand;

constexpr int kSsPort = 8388;
constexpr int kHttpPort = 8080;
constexpr auto kStartTimeout = 20s;

bool onPath(const std::string& tool) {
  // The tool name is handed over as $0, so the shell never parses it as part of the script. A
  // shell is needed because command -v is one of its builtins.
  return RunCommand({"sh", "-c", "command -v \"$0\"", tool}).status == 0;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& a : argv) text += a + " ";
  return text;
}

// Records a failure with the command and its output, yet still returns, so callers can chain calls
// with && and stop at the first command that fails.
bool must(const std::vector<std::string>& argv) {
  RunResult r = RunCommand(argv);
  EXPECT_EQ(r.status, 0) << joined(argv) << "\n" << r.output;
  return r.status == 0;
}

// Returns only once the child has printed the ready text, so a client started afterwards does not
// race the server. On a start error or a timeout it records a test failure and returns null;
// callers need only check the pointer.
std::unique_ptr<ChildProcess> startServer(const std::vector<std::string>& argv,
                                          const std::string& ready) {
  auto child = ChildProcess::Start(argv);
  if (!child.ok()) {
    ADD_FAILURE() << joined(argv) << ": " << child.error().Message();
    return nullptr;
  }
  if (!(*child)->WaitForOutput(ready, kStartTimeout)) {
    ADD_FAILURE() << joined(argv) << " did not get ready:\n" << (*child)->Output();
    return nullptr;
  }
  return std::move(*child);
}

void writeRandomFile(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  // The fixed seed gives the same bytes on every run.
  std::mt19937_64 random(20241215);
  std::vector<uint64_t> chunk(8192);
  for (size_t written = 0; written < bytes;) {
    for (uint64_t& word : chunk) word = random();
    // A chunk is 8192 words of 8 bytes, 65536 bytes in all, and the last write is cut to what
    // remains: 100000 bytes go out as 65536 and then 34464.
    size_t n = std::min(bytes - written, chunk.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  out.close();
  chmod(path.c_str(), 0644);
}

}  // namespace

void ExpectTools(const std::vector<std::string>& tools) {
  for (const std::string& tool : tools) {
    EXPECT_TRUE(onPath(tool)) << tool << " is missing (scripts/setup installs it)";
  }
}

// mkdtemp fills in the X's in place, hence the writable array, and creates the directory with mode
// 0700. The chmod to 0755 lets processes running as other users enter it and read the files.
SharedDir::SharedDir() {
  char tmpl[] = "/tmp/korvel-tunnel-XXXXXX";
  path_ = mkdtemp(tmpl);
  chmod(path_.c_str(), 0755);
}

SharedDir::~SharedDir() { std::filesystem::remove_all(path_); }

ServerSite::ServerSite(ClientExec client) : client_(std::move(client)) {}

// The servers stop before their namespace goes; deleting the namespace removes
// veth-s and with it its peer on the client side.
ServerSite::~ServerSite() {
  extra_servers_.clear();
  dns_server_.reset();
  http_server6_.reset();
  http_server_.reset();
  ss_server_.reset();
  server_.reset();
}

bool ServerSite::Start(const Options& options) {
  server_ = std::make_unique<NetNamespace>("s");
  if (!server_->ok()) return false;
  const std::string& ns = server_->name();
  // client_ runs its commands on the client's side and server_->Exec in the new namespace; veth-s
  // is created directly inside the latter. The services address sits on the server's lo as a /32,
  // outside the veth subnet, so the client reaches it by routing and not as a neighbour.
  bool wired = must(client_({"ip", "link", "add", "veth-c", "type", "veth", "peer", "name",
                             "veth-s", "netns", ns})) &&
               must(client_({"ip", "addr", "add", "198.18.1.1/24", "dev", "veth-c"})) &&
               must(client_({"ip", "link", "set", "veth-c", "up"})) &&
               must(client_({"ip", "link", "set", "lo", "up"})) &&
               must(server_->Exec({"ip", "addr", "add", "198.18.1.2/24", "dev", "veth-s"})) &&
               must(server_->Exec({"ip", "link", "set", "veth-s", "up"})) &&
               must(server_->Exec({"ip", "link", "set", "lo", "up"})) &&
               must(server_->Exec(
                   {"ip", "addr", "add", std::string(kServicesAddress) + "/32", "dev", "lo"}));
  if (wired && options.default_route) {
    wired =
        must(client_({"ip", "route", "add", "default", "via", kServerAddress, "dev", "veth-c"}));
  }
  if (wired && options.ipv6) {
    // No duplicate address detection: the addresses are usable at once.
    wired = must(client_(
                {"ip", "-6", "addr", "add", "fd0e:1a6b:5c00:1::1/64", "dev", "veth-c", "nodad"})) &&
            must(server_->Exec({"ip", "-6", "addr", "add", std::string(kServerAddress6) + "/64",
                                "dev", "veth-s", "nodad"})) &&
            must(server_->Exec(
                {"ip", "-6", "addr", "add", std::string(kServicesAddress6) + "/128", "dev", "lo"}));
    if (wired && options.default_route) {
      wired = must(client_(
          {"ip", "-6", "route", "add", "default", "via", kServerAddress6, "dev", "veth-c"}));
    }
  }
  if (!wired) return false;

  // The file lands in the directory that the HTTP server is given below, and its hash is taken
  // before the server starts, as the reference for a downloaded copy.
  if (options.big_file_bytes > 0) {
    writeRandomFile(files_.Path("big.bin"), options.big_file_bytes);
    big_sha256_ = Sha256Of(files_.Path("big.bin"));
  }

  // The -u flag adds UDP relaying to TCP, which DNS through the tunnel depends on, so the UDP line
  // is the one awaited.
  ss_server_ =
      startServer(server_->Exec({"ss-server", "-s", kServerAddress, "-p", std::to_string(kSsPort),
                                 "-k", kPassword, "-m", kCipher, "-u"}),
                  "udp server listening at");
  http_server_ = startServer(server_->Exec({KORVEL_NETNS_HTTP_SERVER, kServicesAddress,
                                            std::to_string(kHttpPort), files_.Path("")}),
                             "ready\n");
  // With no configuration, upstream servers or hosts file, dnsmasq knows just the names given by
  // --address. --bind-interfaces makes it bind the listed addresses instead of the wildcard, which
  // leaves port 53 free on other addresses for StartNameServer.
  std::vector<std::string> dns = {
      "dnsmasq",           "--no-daemon",
      "--log-facility=-",  "--conf-file=/dev/null",
      "--no-resolv",       "--no-hosts",
      "--bind-interfaces", std::string("--listen-address=") + kServicesAddress,
      "--port=53",         std::string("--address=/") + kAnsweredName + "/" + kAnsweredAddress};
  if (options.ipv6) {
    http_server6_ = startServer(server_->Exec({KORVEL_NETNS_HTTP_SERVER, kServicesAddress6,
                                               std::to_string(kHttpPort), files_.Path("")}),
                                "ready\n");
    if (!http_server6_) return false;
    // A second --address for the same name supplies its AAAA record beside the A record.
    dns.push_back(std::string("--listen-address=") + kServicesAddress6);
    dns.push_back(std::string("--address=/") + kAnsweredName + "/" + kAnsweredAddress6);
  }
  dns_server_ = startServer(server_->Exec(dns), ": started, version");
  // These pointers are checked together at the end, so a failed ss-server does not keep the HTTP
  // server and dnsmasq from being tried and reported too.
  return ss_server_ && http_server_ && dns_server_;
}

// Runs the command in the server namespace and keeps the process until the site is destroyed. A
// server that never got ready is not kept.
bool ServerSite::StartServer(const std::vector<std::string>& argv, const std::string& ready) {
  auto server = startServer(server_->Exec(argv), ready);
  if (!server) return false;
  extra_servers_.push_back(std::move(server));
  return true;
}

bool ServerSite::AddRoutedAddress(const std::string& address) {
  return must(server_->Exec({"ip", "addr", "add", address + "/32", "dev", "lo"}));
}

bool ServerSite::StartDanted(const std::string& address, int port) {
  std::string config = files_.Path("danted-" + address + ".conf");
  std::ofstream(config) << "logoutput: stderr\n"
                        << "internal: " << address << " port = " << port << "\n"
                        << "external: " << kServerAddress << "\n"
                        << "clientmethod: none\n"
                        << "socksmethod: none\n"
                        << "user.privileged: root\n"
                        << "user.unprivileged: nobody\n"
                        << "client pass { from: 198.18.0.0/15 to: 0.0.0.0/0 }\n"
                        << "socks pass { from: 198.18.0.0/15 to: 198.18.0.0/15 "
                           "command: connect udpassociate }\n"
                        << "socks pass { from: 198.18.0.0/15 to: 198.18.0.0/15 "
                           "command: udpreply }\n";
  return StartServer({"danted", "-f", config, "-N", "1"}, "running");
}

bool ServerSite::StartNameServer(const std::string& listen, const std::string& name,
                                 const std::vector<std::string>& addresses) {
  std::vector<std::string> argv = {
      "dnsmasq",     "--no-daemon", "--log-facility=-",  "--conf-file=/dev/null",
      "--no-resolv", "--no-hosts",  "--bind-interfaces", "--listen-address=" + listen,
      "--port=53"};
  // Repeating --address for one name makes a lookup return all of the addresses.
  for (const std::string& address : addresses) {
    argv.push_back("--address=/" + name + "/" + address);
  }
  return StartServer(argv, ": started, version");
}

std::string ServerSite::Key() const {
  return Key(std::string(kServerAddress) + ":" + std::to_string(kSsPort));
}

// The part before the @ is cipher:password in unpadded URL-safe base64. The server text is
// appended as it is, so it must already be host:port, with either an address or a name such as
// ss.korvel.test:8388.
std::string ServerSite::Key(const std::string& server) const {
  return "ss://" + Base64RawURLEncode(std::string(kCipher) + ":" + kPassword) + "@" + server;
}

// ip netns exec mounts the files of /etc/netns/NAME over those in /etc when it starts a command.
// The object must therefore exist before the process that is to use this name server is started.
NamespaceResolvConf::NamespaceResolvConf(const std::string& ns, const std::string& nameserver)
    : dir_("/etc/netns/" + ns) {
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ + "/resolv.conf") << "nameserver " << nameserver << "\n";
}

NamespaceResolvConf::~NamespaceResolvConf() {
  std::filesystem::remove_all(dir_);
  // The error_code overload reports a non-empty directory without throwing, which a destructor
  // must not do.
  std::error_code ignored;
  std::filesystem::remove("/etc/netns", ignored);  // only when no other namespace uses it
}

std::string ServerSite::URL(const std::string& path) const {
  return "http://" + std::string(kServicesAddress) + ":" + std::to_string(kHttpPort) + path;
}

std::string ServerSite::URL6(const std::string& path) const {
  return "http://[" + std::string(kServicesAddress6) + "]:" + std::to_string(kHttpPort) + path;
}

bool AdapterExists(const ClientExec& client) {
  return RunCommand(client({"ip", "link", "show", "dev", kAdapter})).status == 0;
}

uint64_t AdapterReceivedBytes(const ClientExec& client) {
  RunResult r = RunCommand(client({"ip", "-j", "-s", "link", "show", "dev", kAdapter}));
  // The last argument turns exceptions off: output that is not JSON gives a discarded value, which
  // fails the is_array check below.
  auto links = nlohmann::json::parse(r.output, nullptr, false);
  if (r.status != 0 || !links.is_array() || links.empty()) {
    ADD_FAILURE() << "no statistics of " << kAdapter << ": " << r.output;
    return 0;
  }
  // The kernel's rx of a TUN device counts what the program wrote into it.
  return links[0]["stats64"]["rx"]["bytes"].get<uint64_t>();
}

// Asks the kernel to choose a route for one address, so prefix lengths and metrics are already
// weighed in the answer. An address without a route gives an empty string and no test failure.
std::string RouteDevice(const ClientExec& client, const std::string& address) {
  RunResult r = RunCommand(client({"ip", "-j", "route", "get", address}));
  auto routes = nlohmann::json::parse(r.output, nullptr, false);
  if (r.status != 0 || !routes.is_array() || routes.empty()) return "";
  return routes[0].value("dev", "");
}

// Matches routes for exactly this prefix, a bare address counting as a /32. The default route and
// other wider routes that cover the address are left out, so an empty result means it has no host
// route.
std::string ExactRoutes(const ClientExec& client, const std::string& prefix) {
  RunResult r = RunCommand(client({"ip", "route", "show", "exact", prefix}));
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

// The family is the ip flag, "-4" or "-6". Trailing spaces are stripped and the lines sorted, so
// two snapshots can be compared with == whatever order ip printed them in.
std::vector<std::string> Routes(const ClientExec& client, const std::string& family) {
  RunResult r = RunCommand(client({"ip", family, "route", "show"}));
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<std::string> routes;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) routes.push_back(line);
  }
  std::sort(routes.begin(), routes.end());
  return routes;
}

Capture::Capture(const ClientExec& client) : client_(client) {}

bool Capture::Start() {
  // Line-buffered and without delay, so that a packet is printed once seen.
  tcpdump_ = startServer(
      client_({"tcpdump", "-l", "-nn", "--immediate-mode", "-i", "veth-c", "ip or ip6"}),
      "listening on veth-c");
  return tcpdump_ != nullptr;
}

// Needs a successful Start first, and a new one before it is called again. Packets may still be on
// their way to tcpdump's output, so a DNS query carrying a marker name is sent last: once it is
// printed, the earlier packets are too. The loop waits before it sends, so the first two seconds
// pass without a query. The marker goes to kServerAddress, which Leaks skips.
std::vector<std::string> Capture::Stop() {
  constexpr char kMarker[] = "korvel-capture-marker.invalid";
  for (int attempt = 0; attempt < 5 && !tcpdump_->WaitForOutput(kMarker, 2s); ++attempt) {
    // Nobody answers on the server's port 53; the query itself is the marker.
    (void)RunCommand(
        client_({"dig", "+tries=1", "+time=1", std::string("@") + kServerAddress, kMarker}));
  }
  EXPECT_TRUE(tcpdump_->WaitForOutput(kMarker, 1s)) << "the capture missed its marker";
  tcpdump_->Stop();
  std::vector<std::string> packets;
  std::istringstream lines(tcpdump_->Output());
  for (std::string line; std::getline(lines, line);) {
    // Packet lines carry the family as a word of its own; tcpdump's banner and closing totals do
    // not.
    if (line.find(" IP ") != std::string::npos || line.find(" IP6 ") != std::string::npos) {
      packets.push_back(line);
    }
  }
  tcpdump_.reset();
  return packets;
}

namespace {

// "198.18.1.1.40000" or "fd0e::1.53" (with or without a final ':') → the address.
std::string hostOf(std::string endpoint, bool ipv6) {
  if (!endpoint.empty() && endpoint.back() == ':') endpoint.pop_back();
  size_t dot = endpoint.rfind('.');
  if (dot == std::string::npos) return endpoint;
  if (ipv6 ? dot > endpoint.rfind(':') : std::count(endpoint.begin(), endpoint.end(), '.') == 4) {
    endpoint.resize(dot);
  }
  return endpoint;
}

// Source and destination of a `tcpdump -nn` line: "TIME IP SRC > DST: ...".
std::pair<std::string, std::string> endpointsOf(const std::string& line) {
  std::istringstream words(line);
  std::string time, family, src, arrow, dst;
  words >> time >> family >> src >> arrow >> dst;
  bool ipv6 = family == "IP6";
  return {hostOf(src, ipv6), hostOf(dst, ipv6)};
}

// Recognises neighbour, router and multicast listener messages by tcpdump's wording. The kernel
// sends these on a link by itself, so they say nothing about where the client's traffic goes.
bool ipv6Housekeeping(const std::string& line) {
  for (const char* kind :
       {"ICMP6, neighbor solicitation", "ICMP6, neighbor advertisement",
        "ICMP6, router solicitation", "ICMP6, router advertisement", "ICMP6, multicast listener"}) {
    if (line.find(kind) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Keeps each packet that has kServerAddress at neither end, whatever its port or protocol. A line
// from 198.18.1.1.40000 to 198.18.1.2.8388 is dropped, and one to the services address is kept.
// The server's IPv6 address is not exempt.
std::vector<std::string> Leaks(const std::vector<std::string>& packets) {
  std::vector<std::string> leaks;
  for (const std::string& line : packets) {
    auto [src, dst] = endpointsOf(line);
    if (src == kServerAddress || dst == kServerAddress || ipv6Housekeeping(line)) continue;
    leaks.push_back(line);
  }
  return leaks;
}

std::vector<std::string> PacketsOf(const std::vector<std::string>& packets,
                                   const std::string& address) {
  std::vector<std::string> found;
  for (const std::string& line : packets) {
    auto [src, dst] = endpointsOf(line);
    if (src == address || dst == address) found.push_back(line);
  }
  return found;
}

// -sS hides the progress meter but still prints errors, so on success the output is the response
// body alone and can be compared exactly.
RunResult Curl(const ClientExec& client, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "300"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(client(argv));
}

// With +short the output is just the address and a newline. Three tries of five seconds tolerate a
// lost datagram.
RunResult Dig(const ClientExec& client) {
  return RunCommand(client({"dig", "+short", "+time=5", "+tries=3",
                            std::string("@") + kServicesAddress, kAnsweredName, "A"}));
}

RunResult Dig6(const ClientExec& client) {
  return RunCommand(client({"dig", "+short", "+time=5", "+tries=3",
                            std::string("@") + kServicesAddress6, kAnsweredName, "AAAA"}));
}

// The parallel limit equals the number of URLs, and --parallel-immediate prefers new connections
// to waiting for one to share, so the requests overlap. All bodies arrive in one output, so the
// replies are counted by their text.
size_t ParallelHellos(const ServerSite& site, int count) {
  std::vector<std::string> args = {"--parallel", "--parallel-immediate", "--parallel-max",
                                   std::to_string(count)};
  for (int i = 0; i < count; ++i) args.push_back(site.URL("/hello?n=" + std::to_string(i)));
  RunResult r = Curl(site.client(), args);
  // A failure message shows at most the first 2000 characters, since the output holds every reply.
  EXPECT_EQ(r.status, 0) << r.output.substr(0, 2000);
  size_t answers = 0;
  for (size_t at = r.output.find("hello from"); at != std::string::npos;
       at = r.output.find("hello from", at + 1)) {
    ++answers;
  }
  return answers;
}

// sha256sum prints the hash, then spaces and the path, so the text before the first space is the
// hash.
std::string Sha256Of(const std::string& path) {
  RunResult r = RunCommand({"sha256sum", path});
  return r.output.substr(0, r.output.find(' '));
}

}  // namespace korvel::tunnel::testing
