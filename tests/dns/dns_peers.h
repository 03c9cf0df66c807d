#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "tests/support/peer_process.h"
#include "tests/support/peer_servers.h"
#include "transport/interfaces.h"

namespace korvel::testing {

using Bytes = std::vector<uint8_t>;

// The parts of a query a scripted server needs to answer it.
struct RawQuery {
  uint16_t id = 0;
  Bytes question;  // the question section as it came
  Bytes wire;      // the whole message
};
Result<RawQuery> ParseRawQuery(const Bytes& wire);

// An answer to `query` with `id` (the query's unless given), the response code,
// the TC flag and `a_records` A records 198.18.<i/250>.<i%250+1> for its name.
Bytes AnswerBytes(const RawQuery& query, int a_records, uint8_t rcode = 0, bool truncated = false);
Bytes AnswerBytesWithID(const RawQuery& query, uint16_t id, int a_records);

// A UDP DNS server on a loopback port whose replies are scripted: for each query
// datagram (numbered from 0) `script` returns the datagrams to send back.
class ScriptedUdpDns {
 public:
  using Script = std::function<std::vector<Bytes>(const RawQuery& query, int index)>;
  explicit ScriptedUdpDns(Script script);
  ~ScriptedUdpDns();
  ScriptedUdpDns(const ScriptedUdpDns&) = delete;
  ScriptedUdpDns& operator=(const ScriptedUdpDns&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The queries received so far.
  std::vector<RawQuery> Queries();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<RawQuery> queries_;
  std::thread worker_;
};

// What a test zone holds; every name is under korvel.test.
struct ZoneRecord {
  std::string name;  // e.g. "web.korvel.test."
  std::string type;  // "A", "AAAA", "CNAME", "TXT"
  std::string data;
};

// The test zone the real servers serve:
//   web.korvel.test    A 127.0.0.1, AAAA ::1
//   ss.korvel.test     A 127.0.0.1
//   page.korvel.test   A 127.0.0.1 (no AAAA, so a dial through Shadowsocks, which
//                      cannot tell a refused IPv6 attempt, goes to the test server)
//   v6.korvel.test     AAAA 2001:db8::1, A 192.0.2.1
//   cname.korvel.test  CNAME txt.korvel.test (which has only a TXT record)
//   big.korvel.test    100 A records 198.18.1.1 ... 198.18.1.100 (too large for UDP)
// Every other name is NXDOMAIN.
std::vector<ZoneRecord> TestZone();

// unbound answering TestZone() authoritatively (it never queries out), plain DNS
// on `Address()` and, when `doh` is set, DNS over HTTPS (HTTP/2 only) on
// `DohAddress()` with the leaf certificate of `cert_dir` (see MakeTestCertificates).
struct RunningUnbound {
  PeerProcess process;
  uint16_t port = 0;
  uint16_t doh_port = 0;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  std::string DohAddress() const { return "127.0.0.1:" + std::to_string(doh_port); }
};
Result<RunningUnbound> StartUnbound(const std::string& cert_dir = "");

// ss-server as StartSsServer starts it, logging every destination it relays to.
Result<RunningPeer> StartVerboseSsServer(const std::string& cipher, const std::string& password);

// dnsmasq answering web.korvel.test (A 127.0.0.1, AAAA ::1) and nothing else.
struct RunningDnsmasq {
  PeerProcess process;
  uint16_t port = 0;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};
Result<RunningDnsmasq> StartDnsmasq();

// The body HttpPageServer sends.
inline constexpr const char* kTestPage = "korvel dns test page";
// A LoopbackTcpServer handler: reads one HTTP request and answers kTestPage.
void HttpPageServer(int fd);
// GET / through the config text's stream dialer to `address`: the body, or
// "build: ", "dial: " ... and the error.
std::string FetchPage(const std::string& config, const std::string& address);
std::string FetchPage(transport::StreamDialer& dialer, const std::string& address);
// An ss:// element for chacha20-ietf-poly1305 with `password` at `host_port`.
std::string SsKey(const std::string& password, const std::string& host_port);

// A test CA and a leaf for doh.korvel.test and 127.0.0.1 signed by it, made with
// the openssl command: ca.pem, leaf.pem, leaf.key in a fresh directory.
Result<std::string> MakeTestCertificates();

}  // namespace korvel::testing
