// Shadowsocks stream decryption as the server's bytes arrive: the harness seals
// a scripted sequence of chunks under a fixed key (so the fuzzer reaches the
// length and payload parsing behind the AEAD), mixes in raw bytes and cuts, and
// delivers the result in segments of a chosen size, from a connection that can
// or cannot be asked for what has arrived. Read back with the fixed
// key, well-formed chunks must come out exactly; read with a wrong key, nothing
// may come out at all.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "support/fakes.h"
#include "support/fuzz_input.h"
#include "support/shadowsocks_keys.h"
#include "transport/shadowsocks/aead.h"
#include "transport/shadowsocks/stream_reader.h"

namespace korvel::fuzz {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

class Collector final : public Writer {
 public:
  IoResult Write(ConstBytes buf) override {
    data.insert(data.end(), buf.begin(), buf.end());
    return {buf.size(), {}};
  }
  std::vector<uint8_t> data;
};

struct Stream {
  std::vector<uint8_t> wire;
  std::vector<uint8_t> plaintext;  // of the chunks sealed whole
  bool wellFormed = true;          // nothing but whole, well-formed chunks
  bool sealedAny = false;
};

void sealTo(shadowsocks::Aead& aead, shadowsocks::Nonce& nonce, ConstBytes plain,
            std::vector<uint8_t>& wire) {
  size_t at = wire.size();
  wire.resize(at + plain.size() + shadowsocks::Aead::kTagSize);
  if (aead.SealTo(nonce, plain, Bytes(wire).subspan(at))) fail("sealing failed");
  shadowsocks::increment(nonce);
}

Stream buildStream(FuzzInput& in, const shadowsocks::EncryptionKey& key) {
  Stream s;
  std::vector<uint8_t> salt(key.SaltSize(), 0x5a);
  s.wire = salt;
  auto aead = key.NewAEAD(salt);
  if (!aead.ok()) fail("no AEAD for the fixed key");
  shadowsocks::Nonce nonce{};
  while (!in.empty()) {
    uint8_t op = in.Byte();
    switch (op % 4) {
      case 0:
      case 1: {
        uint16_t declared = in.U16();
        auto payload = in.Take(declared & 0x3fff);
        uint8_t length[2] = {static_cast<uint8_t>(declared >> 8), static_cast<uint8_t>(declared)};
        sealTo(*aead, nonce, length, s.wire);
        sealTo(*aead, nonce, payload, s.wire);
        s.sealedAny = true;
        if (payload.size() == (declared & 0x3fff)) {
          s.plaintext.insert(s.plaintext.end(), payload.begin(), payload.end());
        } else {
          s.wellFormed = false;
        }
        break;
      }
      case 2: {
        auto raw = in.Prefixed();
        s.wire.insert(s.wire.end(), raw.begin(), raw.end());
        s.wellFormed = false;
        break;
      }
      case 3: {
        size_t cut = std::min<size_t>(in.Byte(), s.wire.size());
        s.wire.resize(s.wire.size() - cut);
        s.wellFormed = false;
        break;
      }
    }
  }
  return s;
}

// The scripted server as a socket that can also be asked for what has already
// arrived: every other ask finds nothing yet.
class ArrivedConn final : public Reader, public ArrivedReader {
 public:
  explicit ArrivedConn(std::shared_ptr<ScriptedConn> conn) : conn_(std::move(conn)) {}
  IoResult Read(Bytes buf) override { return conn_->Read(buf); }
  IoResult ReadArrived(Bytes buf) override {
    if (++asks_ % 2 == 0) return {};
    return conn_->Read(buf);
  }

 private:
  std::shared_ptr<ScriptedConn> conn_;
  unsigned asks_ = 0;
};

std::vector<std::vector<uint8_t>> segments(const std::vector<uint8_t>& wire, size_t size) {
  std::vector<std::vector<uint8_t>> pieces;
  if (size == 0) size = wire.size();
  for (size_t at = 0; at < wire.size(); at += size) {
    size_t n = std::min(size, wire.size() - at);
    pieces.emplace_back(wire.begin() + at, wire.begin() + at + n);
  }
  return pieces;
}

void fuzzStream(FuzzInput in) {
  const uint8_t mode = in.Byte();
  const bool wrongKey = mode & 1;
  const bool useWriteTo = mode & 2;
  const uint8_t cipher = (mode >> 2) & 0x1f;
  const bool canReadArrived = mode & 0x80;
  const size_t segment = in.Byte() * 7;
  const size_t readSize = 1 + in.Byte() * 67;

  Stream s = buildStream(in, *FixedKey(cipher));
  auto scripted = std::make_shared<ScriptedConn>(segments(s.wire, segment));
  std::shared_ptr<Reader> conn = scripted;
  if (canReadArrived) conn = std::make_shared<ArrivedConn>(scripted);
  auto reader = shadowsocks::NewReader(conn, wrongKey ? WrongKey(cipher) : FixedKey(cipher));

  Collector out;
  Error err;
  if (useWriteTo) {
    IoResult r = reader->WriteTo(out);
    if (r.n != out.data.size()) fail("WriteTo counted other bytes than it wrote");
    err = r.err ? r.err : kEndOfStream;
  } else {
    std::vector<uint8_t> buf(readSize);
    for (;;) {
      IoResult r = reader->Read(buf);
      if (r.n > buf.size()) fail("Read returned more than the buffer");
      out.data.insert(out.data.end(), buf.begin(), buf.begin() + r.n);
      if (r.err) {
        err = r.err;
        break;
      }
      if (r.n == 0) fail("Read returned nothing and no error");
    }
  }

  if (wrongKey && s.sealedAny && !out.data.empty()) fail("plaintext from a wrong key");
  if (!wrongKey && s.wellFormed) {
    if (out.data != s.plaintext) fail("well-formed chunks came out changed");
    if (!err.Is(kEndOfStream)) fail("well-formed chunks ended with an error");
  }
}

}  // namespace
}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzz::fuzzStream(korvel::fuzz::FuzzInput(data, size));
  return 0;
}
