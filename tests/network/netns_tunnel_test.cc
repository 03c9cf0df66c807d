// The tunnel's data path against real peers: a Linux TUN device in a client
// namespace, wired straight to the IP device with the direct dialers (the
// korvel_netns_tunnel helper), and servers in a second namespace. curl and dig
// run in the client namespace as an unprivileged user whose traffic a routing
// rule sends into the TUN device; the helper's own connections, made as root,
// take the main table over a veth pair to the server namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "netns_namespace.h"
#include "netns_process.h"

namespace korvel::network::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kClientVeth = "198.18.1.1/24";
constexpr const char* kServerVeth = "198.18.1.2/24";
constexpr const char* kServer = "198.18.1.2";
constexpr const char* kTunAddress = "198.18.0.1/24";
// IPv6 unique local addresses, only ever inside the test's namespaces.
constexpr const char* kClientVeth6 = "fd00:6b76:1::1/64";
constexpr const char* kServerVeth6 = "fd00:6b76:1::2/64";
constexpr const char* kTunAddress6 = "fd00:6b76:2::1/64";
constexpr const char* kAppUid = "65534";
constexpr int kParallel = 200;

bool onPath(const std::string& tool) {
  return RunCommand({"sh", "-c", "command -v \"$0\"", tool}).status == 0;
}

std::string sha256Of(const std::string& path) {
  RunResult r = RunCommand({"sha256sum", path});
  return r.output.substr(0, r.output.find(' '));
}

// A directory for the served files that the unprivileged client can write
// into too; removed at the end.
struct SharedDir {
  std::filesystem::path path;
  SharedDir() {
    char tmpl[] = "/tmp/korvel-netns-XXXXXX";
    path = mkdtemp(tmpl);
    chmod(path.c_str(), 0777);
  }
  ~SharedDir() { std::filesystem::remove_all(path); }
};

class NetnsTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const char* tool : {"ip", "curl", "dig", "dnsmasq", "setpriv", "sha256sum", "sysctl"}) {
      ASSERT_TRUE(onPath(tool)) << tool << " is missing (scripts/setup installs it)";
    }
    RemoveStaleNamespaces();
  }

  // `argv` as the unprivileged application inside the client namespace.
  std::vector<std::string> asApp(NetNamespace& client, std::vector<std::string> argv) {
    std::vector<std::string> full = {"setpriv", std::string("--reuid=") + kAppUid,
                                     std::string("--regid=") + kAppUid, "--clear-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    return client.Exec(full);
  }
};

TEST_F(NetnsTunnelTest, CurlAndDigReachTheServerNamespaceThroughLwip) {
  NetNamespace client("c");
  NetNamespace server("s");
  ASSERT_TRUE(client.ok() && server.ok());

  // Wiring between the namespaces: the helper's direct connections go this way.
  client.Must({"ip", "link", "add", "veth-c", "type", "veth", "peer", "name", "veth-s", "netns",
               server.name()});
  client.Must({"ip", "addr", "add", kClientVeth, "dev", "veth-c"});
  client.Must({"ip", "link", "set", "veth-c", "up"});
  client.Must({"ip", "link", "set", "lo", "up"});
  server.Must({"ip", "addr", "add", kServerVeth, "dev", "veth-s"});
  server.Must({"ip", "link", "set", "veth-s", "up"});
  server.Must({"ip", "link", "set", "lo", "up"});
  client.Must({"ip", "-6", "addr", "add", kClientVeth6, "dev", "veth-c", "nodad"});
  server.Must({"ip", "-6", "addr", "add", kServerVeth6, "dev", "veth-s", "nodad"});
  // Answers come back out of the TUN device from addresses that the main table
  // reaches over the veth: no reverse-path filtering.
  client.Must({"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"});
  client.Must({"sysctl", "-qw", "net.ipv4.conf.default.rp_filter=0"});
  if (HasFailure()) return;

  SharedDir dir;
  {
    std::ofstream big(dir.path / "big.bin", std::ios::binary);
    std::mt19937_64 random(20240611);
    std::vector<uint64_t> chunk(8192);
    for (int i = 0; i < 512; ++i) {  // 32 MiB
      for (uint64_t& word : chunk) word = random();
      big.write(reinterpret_cast<const char*>(chunk.data()), chunk.size() * sizeof(uint64_t));
    }
  }
  chmod((dir.path / "big.bin").c_str(), 0644);

  auto dns = ChildProcess::Start(
      server.Exec({"dnsmasq", "--no-daemon", "--log-facility=-", "--conf-file=/dev/null",
                   "--no-resolv", "--no-hosts", "--log-queries", "--bind-dynamic",
                   "--listen-address=198.18.1.2,fd00:6b76:1::2", "--port=53",
                   "--address=/example.test/198.18.1.99"}));
  ASSERT_TRUE(dns.ok()) << dns.error().Message();
  ASSERT_TRUE((*dns)->WaitForOutput(": started, version", 20s)) << (*dns)->Output();
  auto http =
      ChildProcess::Start(server.Exec({KORVEL_NETNS_HTTP_SERVER, "::", "8080", dir.path.string()}));
  ASSERT_TRUE(http.ok()) << http.error().Message();
  ASSERT_TRUE((*http)->WaitForOutput("ready\n", 20s)) << (*http)->Output();

  auto tunnel = ChildProcess::Start(client.Exec({KORVEL_NETNS_TUNNEL, "ktun0"}));
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().Message();
  ASSERT_TRUE((*tunnel)->WaitForOutput("ready\n", 20s)) << (*tunnel)->Output();
  client.Must({"sysctl", "-qw", "net.ipv4.conf.ktun0.rp_filter=0"});
  client.Must({"ip", "addr", "add", kTunAddress, "dev", "ktun0"});
  client.Must({"ip", "link", "set", "ktun0", "up"});
  client.Must({"ip", "route", "add", "default", "dev", "ktun0", "table", "100"});
  client.Must({"ip", "rule", "add", "uidrange", std::string(kAppUid) + "-" + kAppUid, "lookup",
               "100", "priority", "100"});
  client.Must({"ip", "-6", "addr", "add", kTunAddress6, "dev", "ktun0", "nodad"});
  client.Must({"ip", "-6", "route", "add", "default", "dev", "ktun0", "table", "100"});
  client.Must({"ip", "-6", "rule", "add", "uidrange", std::string(kAppUid) + "-" + kAppUid,
               "lookup", "100", "priority", "100"});
  if (HasFailure()) return;

  RunResult hello = RunCommand(
      asApp(client, {"curl", "-sS", "--max-time", "30", "http://198.18.1.2:8080/hello"}));
  EXPECT_EQ(hello.status, 0) << hello.output;
  EXPECT_EQ(hello.output, "hello from the server namespace\n");

  RunResult dig = RunCommand(
      asApp(client, {"dig", "+short", "+time=5", "+tries=3", "@198.18.1.2", "example.test", "A"}));
  EXPECT_EQ(dig.status, 0) << dig.output;
  EXPECT_EQ(dig.output, "198.18.1.99\n");

  RunResult hello6 = RunCommand(
      asApp(client, {"curl", "-sS", "--max-time", "30", "http://[fd00:6b76:1::2]:8080/hello"}));
  EXPECT_EQ(hello6.status, 0) << hello6.output;
  EXPECT_EQ(hello6.output, "hello from the server namespace\n");

  RunResult dig6 = RunCommand(asApp(
      client, {"dig", "+short", "+time=5", "+tries=3", "@fd00:6b76:1::2", "example.test", "A"}));
  EXPECT_EQ(dig6.status, 0) << dig6.output;
  EXPECT_EQ(dig6.output, "198.18.1.99\n");

  std::string got = (dir.path / "got.bin").string();
  RunResult download = RunCommand(asApp(
      client, {"curl", "-sS", "--max-time", "240", "-o", got, "http://198.18.1.2:8080/big.bin"}));
  EXPECT_EQ(download.status, 0) << download.output;
  EXPECT_EQ(sha256Of(got), sha256Of((dir.path / "big.bin").string()));

  std::vector<std::string> parallel = {"curl",           "-sS",
                                       "--max-time",     "120",
                                       "--parallel",     "--parallel-immediate",
                                       "--parallel-max", std::to_string(kParallel)};
  for (int i = 0; i < kParallel; ++i) {
    parallel.push_back("http://198.18.1.2:8080/hello?n=" + std::to_string(i));
  }
  RunResult many = RunCommand(asApp(client, parallel));
  EXPECT_EQ(many.status, 0) << many.output.substr(0, 2000);
  size_t answers = 0;
  for (size_t at = many.output.find("hello from"); at != std::string::npos;
       at = many.output.find("hello from", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, static_cast<size_t>(kParallel));

  // Everything above went through the tunnel: it dialled every connection.
  EXPECT_EQ((*tunnel)->Stop(), 0);
  std::string report = (*tunnel)->Output();
  EXPECT_NE(report.find("refused 0\n"), std::string::npos) << report;
  size_t dialed = 0;
  if (size_t at = report.find("dialed "); at != std::string::npos) {
    dialed = std::stoul(report.substr(at + 7));
  }
  EXPECT_GE(dialed, static_cast<size_t>(kParallel + 3)) << report;
}

}  // namespace
}  // namespace korvel::network::testing
