#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "netns_namespace.h"
#include "netns_process.h"

namespace korvel::tunnel::testing {

using network::testing::ChildProcess;
using network::testing::NetNamespace;
using network::testing::RunResult;

// The wiring of the tunnel tests, all in 198.18.0.0/15:
//
//   client side  veth-c 198.18.1.1/24 ── veth-s 198.18.1.2/24  server namespace
//   default route via 198.18.1.2                               ss-server on 198.18.1.2:8388
//                                                              HTTP and DNS on 198.18.2.1 (lo)
//
// Without the tunnel the client reaches 198.18.2.1 straight over the veth; with
// it, 0.0.0.0/1 sends that traffic into the adapter, and only the Shadowsocks
// connections to 198.18.1.2 keep using the veth (the server's /32 route).
inline constexpr char kServerAddress[] = "198.18.1.2";
inline constexpr char kServicesAddress[] = "198.18.2.1";
inline constexpr char kAnsweredName[] = "example.test";
inline constexpr char kAnsweredAddress[] = "198.18.1.99";
inline constexpr char kCipher[] = "chacha20-ietf-poly1305";
inline constexpr char kPassword[] = "Tunnel-Test-Secret";
inline constexpr char kAdapter[] = "KorvelVPN";

// With Options::ipv6 the same wiring gets IPv6 as well, in a unique local
// prefix of the tests' own (the ss-server stays on IPv4 and carries IPv6
// destinations inside):
//
//   veth-c fd0e:1a6b:5c00:1::1/64 ── veth-s fd0e:1a6b:5c00:1::2/64
//   default route via fd0e:1a6b:5c00:1::2     HTTP and DNS on fd0e:1a6b:5c00:2::1 (lo)
inline constexpr char kServerAddress6[] = "fd0e:1a6b:5c00:1::2";
inline constexpr char kServicesAddress6[] = "fd0e:1a6b:5c00:2::1";
inline constexpr char kAnsweredAddress6[] = "fd0e:1a6b:5c00:2::99";

// `argv` run on the client side: inside a named namespace, or as it is when this
// process already lives in the client's namespace.
using ClientExec = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

// Fails the current test unless every tool is on PATH.
void ExpectTools(const std::vector<std::string>& tools);

// A directory that the servers read from and the tests write into; removed at the end.
class SharedDir {
 public:
  SharedDir();
  ~SharedDir();
  SharedDir(const SharedDir&) = delete;
  SharedDir& operator=(const SharedDir&) = delete;
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The server namespace with its servers, wired to the client side. Everything
// it starts is stopped by PID and the namespace (with the veth pair) deleted
// by name when it goes, also after a failed test.
class ServerSite {
 public:
  struct Options {
    bool default_route = true;  // give the client its default route via the server
    size_t big_file_bytes = 0;  // serve /big.bin of this size (random bytes)
    bool ipv6 = false;          // IPv6 on the link and for HTTP and DNS (see kServicesAddress6)
  };

  explicit ServerSite(ClientExec client);
  ~ServerSite();

  // Adds a test failure and returns false when a step fails.
  bool Start(const Options& options);

  // A further server in the server namespace, stopped with the site. Adds a
  // test failure and returns false when it does not print `ready` in time.
  bool StartServer(const std::vector<std::string>& argv, const std::string& ready);
  // Puts `address` on the server namespace's loopback. The client reaches it
  // through its default route only, so with the tunnel up nothing but a host
  // route keeps its traffic out of the adapter.
  bool AddRoutedAddress(const std::string& address);
  // danted taking CONNECT and UDP ASSOCIATE without authentication on
  // `address`:`port`, connecting out from kServerAddress.
  bool StartDanted(const std::string& address, int port);
  // dnsmasq on `listen`:53 answering `name` with each of `addresses`.
  bool StartNameServer(const std::string& listen, const std::string& name,
                       const std::vector<std::string>& addresses);

  // A SIP002 access key for the site's ss-server, or for one at `server`.
  std::string Key() const;
  std::string Key(const std::string& server) const;
  std::string URL(const std::string& path) const;
  std::string URL6(const std::string& path) const;
  const std::string& BigFileSha256() const { return big_sha256_; }
  const ClientExec& client() const { return client_; }
  SharedDir& files() { return files_; }

 private:
  ClientExec client_;
  SharedDir files_;
  std::unique_ptr<NetNamespace> server_;
  std::unique_ptr<ChildProcess> ss_server_, http_server_, http_server6_, dns_server_;
  std::vector<std::unique_ptr<ChildProcess>> extra_servers_;
  std::string big_sha256_;
};

// /etc/netns/NAMESPACE/resolv.conf naming one DNS server, which `ip netns exec`
// shows to the programs it runs as their /etc/resolv.conf. Removed when it goes.
class NamespaceResolvConf {
 public:
  NamespaceResolvConf(const std::string& ns, const std::string& nameserver);
  ~NamespaceResolvConf();
  NamespaceResolvConf(const NamespaceResolvConf&) = delete;
  NamespaceResolvConf& operator=(const NamespaceResolvConf&) = delete;

 private:
  std::string dir_;
};

// ---- what the client sees ----

bool AdapterExists(const ClientExec& client);
// Bytes the adapter has handed to the machine (what the tunnel carried down).
uint64_t AdapterReceivedBytes(const ClientExec& client);
// The device the client's routing table picks for `address`.
std::string RouteDevice(const ClientExec& client, const std::string& address);
// The client's routes for exactly `prefix` in the main table, as `ip route`
// prints them ("198.18.3.1 via 198.18.1.2 dev veth-c metric 1"), one a line.
std::string ExactRoutes(const ClientExec& client, const std::string& prefix);

// The client's main routing table of one family ("-4" or "-6"), one route a line.
std::vector<std::string> Routes(const ClientExec& client, const std::string& family);

// tcpdump on the client's physical interface veth-c, printing every IP packet
// it sees. Stops by PID when it goes.
class Capture {
 public:
  explicit Capture(const ClientExec& client);
  // Adds a test failure and returns false when tcpdump does not start.
  bool Start();
  // Sends a marker datagram to the Shadowsocks server's address (which keeps
  // the old route) and waits for tcpdump to show it, so that every packet
  // sent before is in the output too; then stops tcpdump. The packets, one
  // line each as `tcpdump -nn` prints them.
  std::vector<std::string> Stop();

 private:
  ClientExec client_;
  std::unique_ptr<ChildProcess> tcpdump_;
};

// The packets that neither come from nor go to the Shadowsocks server, other
// than IPv6's own neighbour and router discovery and multicast listener
// reports: what leaves beside the tunnel.
std::vector<std::string> Leaks(const std::vector<std::string>& packets);
// The packets from or to `address` (with any port).
std::vector<std::string> PacketsOf(const std::vector<std::string>& packets,
                                   const std::string& address);

RunResult Curl(const ClientExec& client, const std::vector<std::string>& args);
// dig's short answer for kAnsweredName from the site's DNS server.
RunResult Dig(const ClientExec& client);
// The same for the AAAA answer from the site's IPv6 DNS address.
RunResult Dig6(const ClientExec& client);
// `count` short requests at once; returns how many answers came back.
size_t ParallelHellos(const ServerSite& site, int count);
std::string Sha256Of(const std::string& path);

}  // namespace korvel::tunnel::testing
