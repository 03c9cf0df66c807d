// Shadowsocks datagrams from the server: sealed under a fixed key by the
// harness (so the fuzzer reaches the source address and payload behind the
// AEAD) or raw, read through the listener's datagram socket and opened directly
// with Unpack in place and into short buffers. A wrong key opens nothing.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "support/fakes.h"
#include "support/fuzz_input.h"
#include "support/shadowsocks_keys.h"
#include "transport/shadowsocks/packet.h"
#include "transport/shadowsocks/packet_listener.h"
#include "transport/shadowsocks/salt.h"

namespace korvel::fuzz {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool sameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  return n == 0 || std::memcmp(a, b, n) == 0;
}

struct Datagram {
  std::vector<uint8_t> wire;
  std::vector<uint8_t> plaintext;
  bool sealed = false;
};

std::vector<uint8_t> seal(ConstBytes plaintext, const shadowsocks::EncryptionKey& key) {
  auto salts = shadowsocks::NewPrefixSaltGenerator(std::vector<uint8_t>(key.SaltSize(), 0x5a));
  std::vector<uint8_t> wire(key.SaltSize() + plaintext.size() + key.TagSize());
  auto packed = shadowsocks::PackSalt(wire, plaintext, key, *salts);
  if (!packed.ok()) fail("sealing failed");
  wire.resize(packed->size());
  return wire;
}

// An IPv4 source address with its port, then the payload: what the socket
// must hand out unchanged.
bool simpleIpv4(const std::vector<uint8_t>& plaintext) {
  return plaintext.size() >= 7 && plaintext[0] == 1;
}

void fuzzPackets(FuzzInput in) {
  const uint8_t mode = in.Byte();
  const bool wrongKey = mode & 1;
  const uint8_t cipher = mode >> 1;
  const size_t bufSize = in.Byte() * 11;
  const auto key = FixedKey(cipher);

  std::vector<Datagram> datagrams;
  while (!in.empty() && datagrams.size() < 16) {
    uint8_t op = in.Byte();
    auto bytes = in.Prefixed();
    Datagram d;
    if (op & 1) {
      d.wire.assign(bytes.begin(), bytes.end());
    } else {
      d.plaintext.assign(bytes.begin(), bytes.end());
      d.wire = seal(bytes, *key);
      d.sealed = true;
    }
    datagrams.push_back(std::move(d));
  }

  std::vector<std::vector<uint8_t>> pieces;
  for (const Datagram& d : datagrams) pieces.push_back(d.wire);
  auto conn = std::make_shared<ScriptedConn>(pieces);
  conn->SetDatagrams(true);
  const auto readKey = wrongKey ? WrongKey(cipher) : key;
  shadowsocks::PacketConn socket(conn, readKey, nullptr);

  std::vector<uint8_t> buf(bufSize);
  for (const Datagram& d : datagrams) {
    transport::PacketReadResult r = socket.ReadFrom(buf);
    if (r.n > buf.size()) fail("ReadFrom returned more than the buffer");
    if (wrongKey && d.sealed && (r.n > 0 || !r.err)) fail("a wrong key opened it");
    if (!wrongKey && d.sealed && simpleIpv4(d.plaintext)) {
      size_t payload = d.plaintext.size() - 7;
      size_t n = std::min(payload, buf.size());
      if (r.n != n || !sameBytes(buf.data(), d.plaintext.data() + 7, n)) {
        fail("a sealed datagram came out changed");
      }
      if (payload > buf.size() ? !r.err.Is(kShortBuffer) : static_cast<bool>(r.err)) {
        fail("a sealed datagram gave the wrong error");
      }
    }

    // Unpack in place and into a buffer that may be too short.
    std::vector<uint8_t> copy = d.wire;
    auto inPlace = shadowsocks::Unpack(Bytes(), copy, *readKey);
    std::vector<uint8_t> dst(bufSize);
    std::vector<uint8_t> copy2 = d.wire;
    auto into = shadowsocks::Unpack(dst, copy2, *readKey);
    // A buffer too short for the sealed bytes is refused before they are opened.
    if (!(!into.ok() && into.error().Is(kShortBuffer)) && inPlace.ok() != into.ok()) {
      fail("in place and copying opens disagree");
    }
    if (inPlace.ok() && into.ok() &&
        (inPlace->size() != into->size() ||
         !sameBytes(inPlace->data(), into->data(), into->size()))) {
      fail("in place and copying opens differ");
    }
    if (!wrongKey && d.sealed &&
        (!inPlace.ok() || inPlace->size() != d.plaintext.size() ||
         !sameBytes(inPlace->data(), d.plaintext.data(), d.plaintext.size()))) {
      fail("a sealed datagram did not open to its plaintext");
    }
  }
  socket.Close();
}

}  // namespace
}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzz::fuzzPackets(korvel::fuzz::FuzzInput(data, size));
  return 0;
}
