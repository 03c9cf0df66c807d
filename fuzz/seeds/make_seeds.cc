// Writes the seed corpora: valid inputs of every harness, built with the same
// packet, key and record builders the tests use, in each harness's input
// format. Run it after changing a format; it rewrites only seed-* files, so
// the fault reproducers beside them stay:
//
//   build-asan/fuzz-bin/korvel_fuzz_seeds fuzz/corpus

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "network_packets.h"

namespace {

using Blob = std::vector<uint8_t>;
namespace fs = std::filesystem;
using korvel::network::testing::Ep;
using korvel::network::testing::TcpPacket;
using korvel::network::testing::TcpSegment;
using korvel::network::testing::UdpPacket;

fs::path root;

void write(const std::string& harness, const std::string& name, const Blob& data) {
  fs::create_directories(root / harness);
  std::ofstream out(root / harness / ("seed-" + name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write(const std::string& harness, const std::string& name, std::string_view text) {
  write(harness, name, Blob(text.begin(), text.end()));
}

// Concatenation by value: `a << b << "text"` is a new blob.
Blob operator<<(Blob b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
Blob operator<<(Blob b, const Blob& more) {
  b.insert(b.end(), more.begin(), more.end());
  return b;
}
Blob u16(size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Blob prefixed(const Blob& b) {
  Blob out = u16(b.size());
  return out << b;
}
Blob bytesOf(std::string_view s) { return Blob(s.begin(), s.end()); }

std::string legacyKey(std::string_view method_password_host) {
  return "ss://" + korvel::Base64StdEncode(method_password_host);
}

// ---- config texts and keys ----

std::vector<std::pair<std::string, std::string>> configTexts() {
  const std::string sip002 =
      "ss://" + korvel::Base64StdEncode("chacha20-ietf-poly1305:Secret7") + "@192.0.2.10:8388";
  return {
      {"ss-sip002", sip002},
      {"ss-sip002-tag", sip002 + "/?outline=1#Frankfurt%20DE"},
      {"ss-plain-userinfo", "ss://aes-128-gcm:Secret7@server.example:8388"},
      {"ss-legacy", legacyKey("aes-256-gcm:Secret7@192.0.2.10:8388")},
      {"ss-prefix", "ss://aes-192-gcm:Secret7@[2001:db8::10]:443?prefix=%16%03%01%00%C2%A8%01%01"},
      {"socks5", "socks5://192.0.2.20:1080"},
      {"socks5-credentials", "socks5://fuzzuser:Passw0rd@proxy.example:1080"},
      {"socks5-then-ss", "socks5://192.0.2.20:1080|" + sip002},
      {"ss-then-socks5", sip002 + "|socks5://user:Passw0rd@10.0.0.1:1080"},
      {"unknown-type", "quic://192.0.2.1:443"},
      {"strategies", "split:2,3*5|tlsfrag:-3|" + sip002},
      {"disorder", "disorder:1|socks5://192.0.2.20:1080"},
      {"empty", ""},
  };
}

void configSeeds() {
  for (const auto& [name, text] : configTexts()) {
    write("config_url", name, text);
    if (text.starts_with("ss://")) {
      write("access_key", name, text);
      write("access_key", name + "-bare", text.substr(5));
    }
  }
  write("access_key", "base64", korvel::Base64StdEncode("aes-128-gcm:Secret7"));
  const std::pair<const char*, const char*> parts[] = {
      {"options", "sni=example.com&certname=cdn.example"},
      {"repeated-option", "len=10&LEN=20"},
      {"escapes", "a=%41%42+c&&=x&flag"},
      {"element", "socks5://us%65r:pa%73s@host.example:1080/path?x=1#frag%20ment"},
      {"ipv6-host", "ss://[2001:db8::1]:8388"},
      {"opaque", "tls:sni=example.com"},
  };
  for (const auto& [name, text] : parts) write("url_parts", name, text);
}

// ---- Shadowsocks: the harnesses' own script formats ----

void shadowsocksSeeds() {
  // mode, segment, read size, then chunk ops: 0, declared length, payload.
  auto chunk = [](std::string_view payload) {
    Blob b{0};
    return b << u16(payload.size()) << payload;
  };
  Blob hello{0, 0, 1};
  write("ss_stream", "two-chunks", hello << chunk("hello") << chunk(" world"));
  Blob segmented{0, 3, 0};
  write("ss_stream", "segmented-writeto",
        segmented << chunk("GET / HTTP/1.1\r\nHost: example.com\r\n\r\n") << chunk(""));
  Blob aes{2 << 2 | 2, 0, 9};
  write("ss_stream", "aes-empty-chunk", aes << chunk("") << chunk("after an empty chunk"));
  Blob wrong{1, 0, 1};
  write("ss_stream", "wrong-key", wrong << chunk("secret"));
  Blob big{0, 50, 200};
  write("ss_stream", "large-chunk", big << chunk(std::string(0x3fff, 'x')));
  Blob cut{0, 0, 1};
  write("ss_stream", "cut", cut << chunk("complete") << chunk("incomplete") << Blob{3, 20});

  // mode, buffer size, then datagram ops: 0 sealed / 1 raw, length, bytes.
  auto sealed = [](const Blob& plaintext) {
    Blob b{0};
    return b << prefixed(plaintext);
  };
  Blob ipv4{1, 0, 2, 7, 0, 53};
  const Blob name = Blob{3, 11} << "example.com" << Blob{1, 187};
  Blob ipv6{4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53};
  Blob packets{0, 100};
  write("ss_packet", "three-sources",
        packets << sealed(Blob(ipv4) << "answer") << sealed(Blob(name) << "via a name")
                << sealed(Blob(ipv6) << "from v6"));
  Blob small{3 << 1, 0};
  write("ss_packet", "short-buffer", small << sealed(Blob(ipv4) << "does not fit"));
  Blob wrongKey{1, 100};
  write("ss_packet", "wrong-key-and-raw",
        wrongKey << sealed(Blob(ipv4) << "x") << Blob{1} << prefixed(bytesOf("not sealed")));
}

// ---- stream strategies: split list, then write size, then the data; tlsfrag's
// split length, write size, then a ClientHello-sized record and what follows ----

void strategySeeds() {
  const std::string data(300, 'd');
  write("split", "list", prefixed(bytesOf("100,2*5,0*7")) << Blob{9} << data);
  write("split", "one-byte-writes", prefixed(bytesOf("1,1,1,3*4")) << Blob{0} << data);
  Blob record{0x16, 0x03, 0x01, 0x00, 0x40};
  record.insert(record.end(), 0x40, 0xab);
  write("tlsfrag", "split-5", u16(5) << Blob{255} << record << "after the record");
  write("tlsfrag", "from-end-bytewise", u16(0xfffd) << Blob{0} << record);
  write("tlsfrag", "not-tls", u16(3) << Blob{7} << "GET / HTTP/1.1\r\n\r\n");
}

// ---- WebSocket: bytes buffered with the handshake, segment size, read size,
// then the server's frames ----

void websocketSeeds() {
  const Blob binary = Blob{0x82, 5} << "hello";
  const Blob fragmented = Blob{0x02, 3} << "abc" << Blob{0x89, 2} << "pi" << Blob{0x80, 3} << "def";
  const Blob wide = Blob{0x82, 126, 0x01, 0x00} << std::string(256, 'w');
  const Blob close = Blob{0x88, 2, 0x03, 0xe8};
  write("websocket", "messages", Blob{2, 3, 4} << binary << fragmented << wide << close);
  write("websocket", "text-and-masked",
        Blob{0, 0, 50} << (Blob{0x81, 2} << "hi") << Blob{0x82, 0x81, 1, 2, 3, 4, 'x'});
  write("websocket", "cut-mid-frame", Blob{0, 1, 0} << Blob{0x82, 10} << "short");
}

// ---- SOCKS5 ----

void socks5Seeds() {
  const Blob boundV4{1, 127, 0, 0, 1, 0x04, 0x38};
  // mode: 1 credentials, 2 associate, destination above; segment; the proxy's bytes.
  write("socks5_reply", "connect", Blob{0, 0} << Blob{5, 0} << Blob{5, 0, 0} << boundV4);
  write("socks5_reply", "connect-credentials-segmented",
        Blob{1 | 4, 1} << Blob{5, 2} << Blob{1, 0} << Blob{5, 0, 0} << boundV4);
  const Blob boundName = Blob{3, 14} << "relay.example." << Blob{0x30, 0x39};
  write("socks5_reply", "associate-name",
        Blob{2 | 8, 0} << Blob{5, 0} << Blob{5, 0, 0} << boundName);
  Blob boundV6{4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x04, 0x38};
  write("socks5_reply", "connect-v6-bound", Blob{12, 2} << Blob{5, 0} << Blob{5, 0, 0} << boundV6);
  write("socks5_reply", "refused", Blob{0, 0} << Blob{5, 0} << Blob{5, 5, 0} << boundV4);
  write("socks5_reply", "no-method", Blob{1, 0} << Blob{5, 0xff});
  write("socks5_reply", "auth-failed", Blob{1, 0} << Blob{5, 2} << Blob{1, 1});

  // buffer size, then datagrams with a two-byte length.
  Blob udp = Blob{100} << prefixed(Blob{0, 0, 0} << boundV4 << "answer")
                       << prefixed(Blob{0, 0, 0} << boundName << "named")
                       << prefixed(Blob{0, 0, 0} << boundV6)
                       << prefixed(Blob{0, 0, 1} << boundV4 << "fragment")
                       << prefixed(Blob{0, 1, 0} << boundV4);
  write("socks5_udp", "datagrams", udp);
}

// ---- IP packets ----

uint16_t ipv4HeaderChecksum(const Blob& p) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) {
    if (i != 10) sum += p[i] << 8 | p[i + 1];
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 packet cut into fragments carrying `first` bytes (a multiple of 8) and the rest.
std::vector<Blob> ipv4Fragments(const Blob& packet, size_t first) {
  const Blob header(packet.begin(), packet.begin() + 20);
  const Blob payload(packet.begin() + 20, packet.end());
  std::vector<Blob> out;
  for (size_t at = 0; at < payload.size(); at += first) {
    size_t n = std::min(first, payload.size() - at);
    Blob f = header;
    f.insert(f.end(), payload.begin() + at, payload.begin() + at + n);
    uint16_t total = static_cast<uint16_t>(f.size());
    f[2] = total >> 8;
    f[3] = total & 0xff;
    f[4] = 0x12;  // identification
    f[5] = 0x34;
    uint16_t flags = static_cast<uint16_t>((at + n < payload.size() ? 0x2000 : 0) | (at / 8));
    f[6] = flags >> 8;
    f[7] = flags & 0xff;
    uint16_t sum = ipv4HeaderChecksum(f);
    f[10] = sum >> 8;
    f[11] = sum & 0xff;
    out.push_back(f);
  }
  return out;
}

// An IPv6 packet cut after `first` bytes of its payload (a multiple of 8).
std::vector<Blob> ipv6Fragments(const Blob& packet, size_t first) {
  const Blob header(packet.begin(), packet.begin() + 40);
  const Blob payload(packet.begin() + 40, packet.end());
  const uint8_t next = packet[6];
  std::vector<Blob> out;
  for (size_t at = 0; at < payload.size(); at += first) {
    size_t n = std::min(first, payload.size() - at);
    Blob f = header;
    f[6] = 44;
    uint16_t length = static_cast<uint16_t>(8 + n);
    f[4] = length >> 8;
    f[5] = length & 0xff;
    uint16_t offset = static_cast<uint16_t>(at | (at + n < payload.size() ? 1 : 0));
    f = f << Blob{
            next, 0,   static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset & 0xff), 0, 0,
            0x56, 0x78};
    f.insert(f.end(), payload.begin() + at, payload.begin() + at + n);
    out.push_back(f);
  }
  return out;
}

Blob ipv6Header(uint8_t next, uint16_t length) {
  Blob h{0x60, 0, 0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), next, 64};
  for (int i = 0; i < 15; ++i) h.push_back(i == 0 ? 0xfd : 0);
  h.push_back(2);
  for (int i = 0; i < 15; ++i) h.push_back(i == 0 ? 0xfd : 0);
  h.push_back(1);
  return h;
}

void ipSeeds() {
  auto script = [](const std::vector<Blob>& packets) {
    Blob b;
    for (const Blob& p : packets) b = b << prefixed(p);
    return b;
  };
  const auto app4 = Ep("10.0.85.2", 40000), server4 = Ep("192.0.2.80", 80);
  const auto app6 = Ep("fd00::2", 40000), server6 = Ep("2001:db8::80", 443);
  TcpSegment syn{1000, 0, korvel::network::testing::kSyn, 65535, 1460, ""};
  TcpSegment ack{1001, 1, korvel::network::testing::kAck, 65535, 0, ""};
  TcpSegment data{1001,  1, korvel::network::testing::kAck | korvel::network::testing::kPsh,
                  65535, 0, "GET / HTTP/1.1\r\n\r\n"};
  TcpSegment fin{1019,  1, korvel::network::testing::kFin | korvel::network::testing::kAck,
                 65535, 0, ""};
  write("ip_packet", "tcp4-connection",
        script({TcpPacket(app4, server4, syn), TcpPacket(app4, server4, ack),
                TcpPacket(app4, server4, data), TcpPacket(app4, server4, fin)}));
  write("ip_packet", "tcp6-syn", script({TcpPacket(app6, server6, syn)}));
  write("ip_packet", "udp4-dns", script({UdpPacket(app4, Ep("192.0.2.53", 53), "\x12\x34query")}));
  write("ip_packet", "udp6", script({UdpPacket(app6, Ep("2001:db8::53", 53), "query over v6")}));
  const Blob bigUdp4 = UdpPacket(app4, Ep("192.0.2.53", 5353), std::string(100, 'f'));
  write("ip_packet", "udp4-fragments", script(ipv4Fragments(bigUdp4, 48)));
  auto reversed = ipv4Fragments(bigUdp4, 48);
  std::reverse(reversed.begin(), reversed.end());
  write("ip_packet", "udp4-fragments-reversed", script(reversed));
  write("ip_packet", "udp4-first-fragment-only", script({ipv4Fragments(bigUdp4, 48)[0]}));
  const Blob bigUdp6 = UdpPacket(app6, Ep("2001:db8::53", 5353), std::string(100, 's'));
  write("ip_packet", "udp6-fragments", script(ipv6Fragments(bigUdp6, 48)));
  write("ip_packet", "udp6-first-fragment-only", script({ipv6Fragments(bigUdp6, 48)[0]}));
  // An ICMP echo request to the tunnel's far side.
  Blob echo{0x45, 0, 0,   28, 0, 1, 0, 0, 64,   1,    0, 0, 10, 0,
            85,   2, 192, 0,  2, 1, 8, 0, 0xf7, 0xfe, 0, 1, 0,  0};
  uint16_t sum = ipv4HeaderChecksum(echo);
  echo[10] = sum >> 8;
  echo[11] = sum & 0xff;
  write("ip_packet", "icmp4-echo", script({echo}));
  // An IPv6 packet with a next header the stack does not know, which it answers
  // with an ICMPv6 parameter problem.
  write("ip_packet", "ipv6-unknown-next-header", script({ipv6Header(253, 8) << Blob(8, 0)}));
}

// ---- data files, backend replies, loopback shell ----

void appSeeds() {
  write("data_files", "config", R"({"backend_url": "http://localhost:8080"})");
  write("data_files", "session", R"({"token":"0123456789abcdef","email":"user@example.com"})");
  write("data_files", "servers",
        R"([{"id":"de-fra","country":"Germany","flag":"🇩🇪","city":"Frankfurt",)"
        R"("config":"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwYXNz@192.0.2.1:8388","isDefault":true},)"
        R"({"id":"us","country":"United States","flag":"🇺🇸","city":"New York <&>",)"
        R"("config":"socks5://192.0.2.2:1080","isDefault":false}])");
  write("data_files", "case-and-null", R"({"Backend_URL":null,"TOKEN":"t","Email":"e"})");

  // mode: call (0 login, 1 register, 2 servers, 3 token) | status index << 2; then the body.
  auto reply = [](int mode, std::string_view body) {
    Blob b{static_cast<uint8_t>(mode)};
    return b << body;
  };
  write("backend_reply", "login",
        reply(0, R"({"token":"abc","user":{"id":"1","email":"user@example.com"}})"));
  write("backend_reply", "register-then-login",
        reply(1, R"({"token":"abc","user":{"id":"1","email":"user@example.com"}})"));
  write("backend_reply", "servers",
        reply(2, R"([{"id":"de","country":"Germany","flag":"🇩🇪","city":"Berlin",)"
                 R"("config":"ss://YWVzLTEyOC1nY206cA@192.0.2.1:1"}])"));
  write("backend_reply", "servers-unauthorized", reply(2 | 3 << 2, R"({"error":"unauthorized"})"));
  write("backend_reply", "token-server-error", reply(3 | 5 << 2, "oops"));
  write("backend_reply", "login-redirect", reply(0 | 6 << 2, ""));

  auto post = [](std::string_view op, std::string_view body, std::string_view extra = "") {
    return "POST /api/" + std::string(op) +
           " HTTP/1.1\r\nHost: {host}\r\nAuthorization: Bearer {token}\r\n" + std::string(extra) +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
  };
  write("loopback_shell", "page", "GET / HTTP/1.1\r\nHost: {host}\r\n\r\n");
  write("loopback_shell", "asset", "GET /index.html HTTP/1.1\r\nHost: localhost:1\r\n\r\n");
  write("loopback_shell", "get-servers", post("GetServers", "[]"));
  write("loopback_shell", "is-connected", post("IsConnected", ""));
  write("loopback_shell", "login", post("Login", R"(["user@example.com","password"])"));
  write("loopback_shell", "current-user-origin",
        post("GetCurrentUser", "[]", "Origin: http://{host}\r\n"));
  write("loopback_shell", "foreign-origin",
        post("Logout", "[]", "Origin: http://evil.example\r\n"));
  write("loopback_shell", "no-token",
        "POST /api/IsConnected HTTP/1.1\r\nHost: {host}\r\nContent-Length: 0\r\n\r\n");
  write("loopback_shell", "unknown-operation", post("Nothing", "[1]"));
  write("loopback_shell", "pipelined", post("IsConnected", "[]") + post("GetCurrentUser", "[]"));
}

// ---- DNS answers, DNS-over-HTTPS responses, WebSocket handshakes ----

// The wire form of a name, label by label.
Blob dnsName(std::string_view name) {
  Blob out;
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<uint8_t>(label.size()));
    out = out << label;
    name = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  }
  out.push_back(0);
  return out;
}

struct Record {
  uint16_t type;
  Blob data;
  Blob owner = {0xC0, 12};  // the question's name, compressed
};

// A response to one question: `records` as answers, an optional OPT record.
Blob dnsAnswer(uint16_t id, std::string_view name, uint16_t type,
               const std::vector<Record>& records, uint8_t rcode = 0, bool opt = false) {
  Blob m = u16(id) << Blob{0x81, static_cast<uint8_t>(0x80 | rcode)} << u16(1)
                   << u16(records.size()) << u16(0) << u16(opt ? 1 : 0);
  m = m << dnsName(name) << u16(type) << u16(1);
  for (const Record& r : records) {
    m = m << r.owner << u16(r.type) << u16(1) << Blob{0, 0, 0x0e, 0x10} << prefixed(r.data);
  }
  if (opt) m = m << Blob{0} << u16(41) << u16(1232) << Blob{0, 0, 0, 0} << u16(0);
  return m;
}

std::string hex(size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

void dnsSeeds() {
  // mode: path (0 direct, 1 UDP, 2 TCP) | 4 to answer with the query's ID | question << 3.
  auto direct = [](int question, const Blob& message) {
    return Blob{static_cast<uint8_t>(question << 3), 0} << message;
  };
  const Blob v4a{192, 0, 2, 1}, v4b{198, 51, 100, 7};
  const Blob v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  write("dns_message", "two-a",
        direct(0, dnsAnswer(7, "example.com", 1, {{1, v4a}, {1, v4b}}, 0, true)));
  write("dns_message", "cname-then-aaaa",
        direct(1, dnsAnswer(9, "example.com", 28,
                            {{5, dnsName("alias.example.net")},
                             {28, v6, dnsName("alias.example.net")}})));
  write("dns_message", "case-differs",
        direct(2, dnsAnswer(1, "mixed.CASE.Example", 1, {{1, v4a}})));
  write("dns_message", "name-error", direct(0, dnsAnswer(2, "example.com", 1, {}, 3)));
  write("dns_message", "a-in-aaaa-answer", direct(3, dnsAnswer(3, "a", 28, {{1, v4a}, {28, v6}})));
  write("dns_message", "root", direct(7, dnsAnswer(4, "", 1, {{1, v4b, Blob{0}}})));

  const Blob good = dnsAnswer(0, "example.com", 1, {{1, v4a}}, 0, true);
  write("dns_message", "udp-junk-then-answer",
        Blob{1 | 4, 0} << prefixed(bytesOf("not dns"))
                       << prefixed(dnsAnswer(0, "other.example", 1, {})) << prefixed(good));
  write("dns_message", "udp-wrong-id", Blob{1, 0} << prefixed(good));
  write("dns_message", "tcp-segmented",
        Blob{2 | 4 | 1 << 3, 2} << prefixed(dnsAnswer(0, "example.com", 28, {{28, v6}})));
  write("dns_message", "tcp-short", Blob{2 | 4, 0} << u16(good.size() + 5) << good);

  // http1_response mode: bit 0 well-formed (bits 1-2 framing, bit 3 a 100 Continue first).
  const std::string answer(reinterpret_cast<const char*>(good.data()), good.size());
  auto contentLength = [&](std::string_view extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\n" + std::string(extra) +
           "Content-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer;
  };
  write("http1_response", "two-responses", Blob{0, 0} << contentLength() << contentLength());
  write(
      "http1_response", "continue-then-chunked",
      Blob{0, 2} << "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                    "\r\n5;ext=1\r\n"
                 << answer.substr(0, 5) << "\r\n"
                 << hex(answer.size() - 5) << "\r\n"
                 << answer.substr(5) << "\r\n0\r\nTrailer: x\r\n\r\n"
                 << contentLength());
  write("http1_response", "http10-until-close",
        Blob{0, 1} << "HTTP/1.0 200 OK\r\nContent-Type: application/dns-message\r\n\r\n"
                   << answer);
  write("http1_response", "connection-close", Blob{0, 0} << contentLength("Connection: close\r\n"));
  write("http1_response", "not-found",
        Blob{0, 0} << "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  write("http1_response", "too-large",
        Blob{0, 0} << "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n"
                   << std::string(100, 'x'));
  const Blob body = prefixed(good);
  write("http1_response", "made-content-length", Blob{1, 0} << body);
  write("http1_response", "made-chunked", Blob{3, 1} << body << Blob{0, 1, 0});
  write("http1_response", "made-until-close", Blob{5, 4} << body);
  write("http1_response", "made-continue", Blob{9, 0} << body);

  // http2_response mode: bit 0 well-formed, bit 1 an empty SETTINGS frame first.
  auto h2frame = [](uint8_t type, uint8_t flags, uint32_t stream, const Blob& payload) {
    Blob f{static_cast<uint8_t>(payload.size() >> 16), static_cast<uint8_t>(payload.size() >> 8),
           static_cast<uint8_t>(payload.size()), type, flags};
    return f << u16(stream >> 16) << u16(stream & 0xffff) << payload;
  };
  const Blob status200{0x88}, status404{0x8d};
  const Blob continue100 = Blob{0x08, 3} << "100";  // ":status" by index, value as a literal
  write("http2_response", "settings-headers-data",
        Blob{2, 0} << h2frame(1, 4, 1, status200)
                   << h2frame(0, 0, 1, Blob(good.begin(), good.begin() + 9))
                   << h2frame(8, 0, 0, u16(0) << u16(100))   // WINDOW_UPDATE
                   << h2frame(6, 0, 0, bytesOf("12345678"))  // PING
                   << h2frame(0, 1, 1, Blob(good.begin() + 9, good.end())));
  write("http2_response", "continue-then-answer",
        Blob{2, 3} << h2frame(1, 4, 1, continue100) << h2frame(1, 4, 1, status200)
                   << h2frame(0, 1, 1, good));
  write("http2_response", "not-found", Blob{2, 0} << h2frame(1, 5, 1, status404));
  write("http2_response", "reset",
        Blob{2, 0} << h2frame(1, 4, 1, status200) << h2frame(3, 0, 1, u16(0) << u16(2)));
  write("http2_response", "goaway",
        Blob{2, 0} << h2frame(7, 0, 0, u16(0) << u16(0) << u16(0) << u16(0)));
  write("http2_response", "no-preface", Blob{0, 0} << h2frame(1, 5, 1, status200));
  write("http2_response", "made", Blob{1, 2} << body << Blob{0, 1, 2, 3});

  write("backend_request", "credentials",
        Blob{0} << R"({"email":"user@example.com","password":"correct horse"})");
  write("backend_request", "credentials-short", Blob{0} << R"({"email":"a@b.c","password":"äöü"})");
  write("backend_request", "server-list",
        Blob{1} << R"([{"id":"de","country":"Germany","flag":"🇩🇪","city":"Berlin",)"
                   R"("config":"ss://YWVzLTEyOC1nY206cA@192.0.2.1:1","extra":1}])");
  write("backend_request", "log-escape", Blob{2} << "/servers\r\nX-Injected: 1\\x41\x7f");

  const std::string accept = "{the-accept-value-goes-here}";
  write(
      "websocket_handshake", "accepted-with-frame",
      Blob{0} << "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " +
                     accept + "\r\n\r\n"
              << Blob{0x82, 3, 1, 2, 3});
  write("websocket_handshake", "segmented-token-list",
        Blob{1} << "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\n"
                   "sec-websocket-accept: " +
                       accept + "\r\n\r\n");
  write(
      "websocket_handshake", "extension-offered",
      Blob{0} << "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " +
                     accept + "\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n");
  write("websocket_handshake", "refused",
        Blob{0} << "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: korvel_fuzz_seeds CORPUS_DIR\n");
    return 2;
  }
  root = argv[1];
  configSeeds();
  shadowsocksSeeds();
  strategySeeds();
  websocketSeeds();
  socks5Seeds();
  ipSeeds();
  appSeeds();
  dnsSeeds();
  return 0;
}
