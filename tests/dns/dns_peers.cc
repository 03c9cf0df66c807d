/*
 * Supplies the DNS tests with servers to talk to: a UDP server whose replies a test writes itself,
 * real unbound, dnsmasq and ss-server processes on loopback ports, and a one-page HTTP handler.
 * The scripted side parses a query into a RawQuery, from which the answer builders copy the
 * question into a reply. Each process starter picks a port, launches the program, waits until its
 * sockets are up and only then hands back the process with its port, so callers can connect at
 * once. For DNS over HTTPS, MakeTestCertificates has to run first, because StartUnbound points its
 * configuration at the files in that directory.
 */
#include "tests/dns/dns_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "base/base64.h"
#include "configurl/default_providers.h"
#include "platform/process_runner.h"
#include "tests/support/peer_local_servers.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

// Applies to each wait separately: unbound with DoH has three waits, so a start that fails can
// take up to a minute to be reported.
constexpr std::chrono::milliseconds kStartTimeout = 20s;

// DNS integers are big-endian, so the high byte goes first: 0x1234 is appended as 0x12, 0x34.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

}  // namespace

// Walks the labels of the first question to find where it ends. For the name "a.b" the index goes
// 12, 14, 16 and stops at the zero byte; adding 5 makes the end 21, so the question is bytes 12 to
// 20. A name with no zero byte leaves the index at or past the end of the message, and the same
// addition then makes the size check fail.
Result<RawQuery> ParseRawQuery(const Bytes& wire) {
  if (wire.size() < 12) return Error::New("query shorter than a header");
  size_t i = 12;
  while (i < wire.size() && wire[i] != 0) i += 1 + wire[i];
  i += 1 + 4;  // the root label, type and class
  if (i > wire.size()) return Error::New("query without a whole question");
  // Both size checks have passed by now, so the header bytes and the question range below lie
  // inside the message.
  RawQuery q;
  q.id = static_cast<uint16_t>(wire[0] << 8 | wire[1]);
  q.question.assign(wire.begin() + 12, wire.begin() + static_cast<ptrdiff_t>(i));
  q.wire = wire;
  return q;
}

// Writes the 12-byte header, the question and then the records. The question has to follow the
// header directly, because each record names its owner by a pointer to offset 12.
Bytes AnswerBytesWithID(const RawQuery& query, uint16_t id, int a_records) {
  Bytes b;
  put16(b, id);
  b.push_back(0x81);  // QR, RD
  b.push_back(0x80);  // RA
  // The four counts are one question, the answers, no authority records and no additional records.
  // They must match what is appended below or a parser will reject the message.
  put16(b, 1);
  put16(b, static_cast<uint16_t>(a_records));
  put16(b, 0);
  put16(b, 0);
  b.insert(b.end(), query.question.begin(), query.question.end());
  for (int i = 0; i < a_records; ++i) {
    const uint8_t record[] = {0xC0,
                              0x0C,  // the question's name
                              0,
                              1,
                              0,
                              1,
                              0,
                              0,
                              0x0E,
                              0x10,
                              0,
                              4,
                              198,
                              18,
                              static_cast<uint8_t>(i / 250),
                              static_cast<uint8_t>(i % 250 + 1)};
    b.insert(b.end(), std::begin(record), std::end(record));
  }
  return b;
}

// Patches the flag bytes of a finished answer. Truncation only sets the flag, turning byte 2 from
// 0x81 into 0x83; the records asked for are still in the message.
Bytes AnswerBytes(const RawQuery& query, int a_records, uint8_t rcode, bool truncated) {
  Bytes b = AnswerBytesWithID(query, query.id, a_records);
  if (truncated) b[2] |= 0x02;
  // The response code is the low four bits of this byte, so the mask keeps a larger value from
  // touching the RA bit above them. Code 3 gives 0x83.
  b[3] |= rcode & 0x0F;
  return b;
}

// The socket is bound before the thread starts, so the port is known and datagrams are queued by
// the kernel as soon as the constructor returns. The script runs on the worker thread, one query
// at a time; state it shares with the test needs its own synchronization.
ScriptedUdpDns::ScriptedUdpDns(Script script) {
  fd_ = BindLoopback(SOCK_DGRAM, &port_);
  worker_ = std::thread([this, script = std::move(script)] {
    uint8_t buf[65536];
    for (int index = 0; !stop_;) {
      pollfd pfd{fd_, POLLIN, 0};
      // The 50 ms timeout is what lets the loop notice stop_ when no datagram arrives.
      if (poll(&pfd, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) continue;
      Result<RawQuery> query = ParseRawQuery(Bytes(buf, buf + n));
      // A datagram that does not parse is neither recorded nor numbered, so the script's index
      // matches the position in queries_.
      if (!query) continue;
      {
        // Recorded before the script runs and before a reply is sent, so a test that has its
        // answer will find the query in Queries(). The lock ends with this block and is not held
        // while the script runs.
        std::lock_guard lock(mu_);
        queries_.push_back(*query);
      }
      // An empty list sends nothing, which to the client looks like a lost query; several entries
      // go out as separate datagrams in list order.
      for (const Bytes& reply : script(*query, index++)) {
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    }
  });
}

// The descriptor is closed only after the join, since the worker may still be polling it or
// sending on it. An idle worker leaves within about 50 ms.
ScriptedUdpDns::~ScriptedUdpDns() {
  stop_ = true;
  worker_.join();
  close(fd_);
}

// Returns a copy taken under the lock, so the caller can go through it while the worker keeps
// adding queries.
std::vector<RawQuery> ScriptedUdpDns::Queries() {
  std::lock_guard lock(mu_);
  return queries_;
}

std::vector<ZoneRecord> TestZone() {
  std::vector<ZoneRecord> zone = {
      {"web.korvel.test.", "A", "127.0.0.1"},
      {"web.korvel.test.", "AAAA", "::1"},
      {"ss.korvel.test.", "A", "127.0.0.1"},
      {"page.korvel.test.", "A", "127.0.0.1"},
      {"v6.korvel.test.", "AAAA", "2001:db8::1"},
      {"v6.korvel.test.", "A", "192.0.2.1"},
      {"cname.korvel.test.", "CNAME", "txt.korvel.test."},
      {"txt.korvel.test.", "TXT", "\"only text here\""},
  };
  // With a compressed name each A record takes 16 bytes, so the hundred come to 1600 bytes before
  // the header and question.
  for (int i = 1; i <= 100; ++i) {
    zone.push_back({"big.korvel.test.", "A", "198.18.1." + std::to_string(i)});
  }
  return zone;
}

// An empty cert_dir means plain DNS only: doh_port stays 0, which below leaves out the HTTPS
// settings and the third wait. Otherwise the directory must hold leaf.key and leaf.pem.
Result<RunningUnbound> StartUnbound(const std::string& cert_dir) {
  Result<uint16_t> port = FreeLoopbackPort();
  if (!port) return port.error();
  uint16_t doh_port = 0;
  if (!cert_dir.empty()) {
    Result<uint16_t> p = FreeLoopbackPort();
    if (!p) return p.error();
    doh_port = *p;
  }
  std::string dir = MakeTempDir();
  {
    // The inner block closes the stream, and so flushes the whole configuration to disk, before
    // unbound is started to read it.
    std::ofstream conf(dir + "/unbound.conf");
    conf << "server:\n"
         << "  interface: 127.0.0.1@" << *port << "\n"
         << "  port: " << *port << "\n"
         << "  do-daemonize: no\n"
         << "  username: \"\"\n"
         << "  chroot: \"\"\n"
         << "  directory: \"" << dir << "\"\n"
         << "  pidfile: \"" << dir << "/unbound.pid\"\n"
         << "  use-syslog: no\n"
         << "  logfile: \"\"\n"
         << "  verbosity: 1\n"
         << "  num-threads: 1\n"
         << "  access-control: 127.0.0.0/8 allow\n"
         << "  module-config: \"iterator\"\n"
         << "  do-not-query-localhost: yes\n"
         // Everything is answered from here; nothing is ever asked of the Internet.
         << "  local-zone: \".\" static\n";
    for (const ZoneRecord& r : TestZone()) {
      // The single quotes around the record let TXT data keep the double quotes it needs in zone
      // syntax.
      conf << "  local-data: '" << r.name << " 3600 IN " << r.type << " " << r.data << "'\n";
    }
    if (doh_port != 0) {
      conf << "  interface: 127.0.0.1@" << doh_port << "\n"
           << "  https-port: " << doh_port << "\n"
           << "  tls-service-key: \"" << cert_dir << "/leaf.key\"\n"
           << "  tls-service-pem: \"" << cert_dir << "/leaf.pem\"\n"
           << "  http-endpoint: \"/dns-query\"\n";
    }
    conf << "remote-control:\n  control-enable: no\n";
  }
  Result<PeerProcess> process =
      PeerProcess::Start({"unbound", "-d", "-c", dir + "/unbound.conf"}, dir);
  if (!process) return process.error();
  // UDP and TCP sockets come up separately, so each is waited for. A wait runs only if the ones
  // before it succeeded, and the first error is reported together with the server's log.
  Error err = WaitForUdpSocket(*port, kStartTimeout);
  if (!err) err = WaitForTcpListener(*port, kStartTimeout);
  if (!err && doh_port != 0) err = WaitForTcpListener(doh_port, kStartTimeout);
  if (err) return Errorf("unbound did not start: {}\n{}", err, process->Log());
  return RunningUnbound{std::move(*process), *port, doh_port};
}

// The -u option relays UDP besides TCP, which is why both sockets are awaited. The -v option makes
// the log name the destinations, which tests search for.
Result<RunningPeer> StartVerboseSsServer(const std::string& cipher, const std::string& password) {
  Result<uint16_t> port = FreeLoopbackPort();
  if (!port) return port.error();
  Result<PeerProcess> process =
      PeerProcess::Start({"ss-server", "-v", "-s", "127.0.0.1", "-p", std::to_string(*port), "-k",
                          password, "-m", cipher, "-u"});
  if (!process) return process.error();
  Error err = WaitForTcpListener(*port, kStartTimeout);
  if (!err) err = WaitForUdpSocket(*port, kStartTimeout);
  if (err) return Errorf("ss-server did not start: {}\n{}", err, process->Log());
  return RunningPeer{std::move(*process), *port};
}

// The options shut out the machine's own configuration, hosts file and upstream resolvers, so
// answers do not depend on where the test runs. The address option is given twice, once for each
// address family.
Result<RunningDnsmasq> StartDnsmasq() {
  Result<uint16_t> port = FreeLoopbackPort();
  if (!port) return port.error();
  Result<PeerProcess> process = PeerProcess::Start(
      {"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
       "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(*port),
       "--pid-file=", "--log-queries", "--address=/web.korvel.test/127.0.0.1",
       "--address=/web.korvel.test/::1"});
  if (!process) return process.error();
  if (Error err = WaitForUdpSocket(*port, kStartTimeout)) {
    return Errorf("dnsmasq did not start: {}\n{}", err, process->Log());
  }
  return RunningDnsmasq{std::move(*process), *port};
}

// Searches everything received so far, because the blank line that ends the headers may be split
// across two reads. If the client closes first, nothing is sent.
void HttpPageServer(int fd) {
  std::string request;
  char buf[1024];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  const std::string page = kTestPage;
  std::string answer =
      "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
  WriteAllFd(fd, answer.data(), answer.size());
  // Ends the sending side, which gives a client that reads until the end of the stream, as
  // FetchPage does, its end. The descriptor itself is left open here.
  shutdown(fd, SHUT_WR);
}

std::string FetchPage(const std::string& config, const std::string& address) {
  auto providers = configurl::NewDefaultProviders();
  auto dialer = providers->NewStreamDialer(Context::Background(), config);
  if (!dialer) return "build: " + dialer.error().Message();
  return FetchPage(**dialer, address);
}

// Failures come back as text with the failed stage in front, so a test can compare the result with
// kTestPage in one check and see the reason when they differ.
std::string FetchPage(transport::StreamDialer& dialer, const std::string& address) {
  auto conn = dialer.DialStream(Context::Background(), address);
  if (!conn) return "dial: " + conn.error().Message();
  const std::string get = "GET / HTTP/1.0\r\n\r\n";
  if (IoResult w = WriteAll(**conn, AsBytes(get)); w.err) return "write: " + w.err.Message();
  std::string got;
  uint8_t buf[4096];
  for (;;) {
    IoResult r = (*conn)->Read(buf);
    // Bytes are kept before the error is looked at, since the end of the stream also arrives as an
    // error and may come with the last data. Any read error just ends the loop, and what was
    // received is then judged.
    got.append(buf, buf + r.n);
    if (r.err) break;
  }
  (*conn)->Close();
  size_t body = got.find("\r\n\r\n");
  // Skips the four bytes of the blank-line separator. Without one, the raw bytes are returned
  // behind "no page: ".
  return body == std::string::npos ? "no page: " + got : got.substr(body + 4);
}

// Method and password are encoded together as one "method:password" string; the host and port stay
// readable after the "@".
std::string SsKey(const std::string& password, const std::string& host_port) {
  return "ss://" + Base64RawURLEncode("chacha20-ietf-poly1305:" + password) + "@" + host_port;
}

// The caller owns the directory and has to remove it. Both certificates last two days, so they are
// meant to be made anew for each run.
Result<std::string> MakeTestCertificates() {
  std::string dir = MakeTempDir();
  // The temporary stream is closed at the end of this statement, so the extensions are on disk
  // before openssl reads them in the last step.
  std::ofstream(dir + "/leaf.ext") << "subjectAltName=DNS:doh.korvel.test,IP:127.0.0.1\n"
                                   << "basicConstraints=CA:FALSE\n"
                                   << "extendedKeyUsage=serverAuth\n";
  auto runner = platform::SystemProcessRunner();
  // The order matters: the CA's key and certificate, then the leaf's key and signing request, then
  // the signing that needs all of these. The -nodes option leaves the keys unencrypted, so a
  // server can load them without a passphrase.
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj",
       "/CN=Korvel Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir + "/leaf.key", "-out", dir + "/leaf.csr", "-subj", "/CN=doh.korvel.test"},
      {"x509", "-req", "-in", dir + "/leaf.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-out", dir + "/leaf.pem", "-days", "2", "-extfile", dir + "/leaf.ext"},
  };
  for (const auto& args : steps) {
    platform::CommandOutcome outcome = runner->Run({"openssl", args, {}});
    // Stops at the first failing step, naming its subcommand ("req" or "x509") along with what
    // openssl printed.
    if (outcome.err) return Wrapf(outcome.err, "openssl {}: {}", args[0], outcome.output);
  }
  return dir;
}

}  // namespace korvel::testing
