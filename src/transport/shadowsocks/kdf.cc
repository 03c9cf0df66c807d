// Every datagram carries its own salt and so needs its own sub-key. OpenSSL's EVP
// digest, MAC and KDF interfaces allocate a provider context on every use, which
// would put several allocations on each datagram. The plain SHA-1 and MD5
// functions work on a caller's stack state and allocate nothing; they are
// deprecated only in favour of EVP, not withdrawn.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "transport/shadowsocks/kdf.h"

#include <openssl/md5.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "base/error.h"

namespace korvel::shadowsocks {
namespace {

constexpr size_t kSha1BlockSize = 64;

// HMAC-SHA1 over the concatenation of up to three message parts.
class HmacSha1 {
 public:
  explicit HmacSha1(ConstBytes key) {
    uint8_t block[kSha1BlockSize] = {};
    if (key.size() > kSha1BlockSize) {
      SHA1(key.data(), key.size(), block);
    } else if (!key.empty()) {
      std::memcpy(block, key.data(), key.size());
    }
    uint8_t pad[kSha1BlockSize];
    for (size_t i = 0; i < kSha1BlockSize; ++i) pad[i] = block[i] ^ 0x36;
    SHA1_Init(&inner_);
    SHA1_Update(&inner_, pad, sizeof pad);
    for (size_t i = 0; i < kSha1BlockSize; ++i) pad[i] = block[i] ^ 0x5c;
    SHA1_Init(&outer_);
    SHA1_Update(&outer_, pad, sizeof pad);
  }

  void Sum(std::initializer_list<ConstBytes> parts, uint8_t out[SHA_DIGEST_LENGTH]) const {
    SHA_CTX inner = inner_;
    for (ConstBytes p : parts) SHA1_Update(&inner, p.data(), p.size());
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1_Final(digest, &inner);
    SHA_CTX outer = outer_;
    SHA1_Update(&outer, digest, sizeof digest);
    SHA1_Final(out, &outer);
  }

 private:
  SHA_CTX inner_;
  SHA_CTX outer_;
};

}  // namespace

void evpBytesToKeyMd5(std::string_view secret, Bytes out) {
  uint8_t block[MD5_DIGEST_LENGTH];
  size_t filled = 0;
  bool first = true;
  while (filled < out.size()) {
    MD5_CTX ctx;
    MD5_Init(&ctx);
    if (!first) MD5_Update(&ctx, block, sizeof block);
    MD5_Update(&ctx, secret.data(), secret.size());
    MD5_Final(block, &ctx);
    first = false;
    size_t n = std::min(out.size() - filled, sizeof block);
    std::memcpy(out.data() + filled, block, n);
    filled += n;
  }
}

void hkdfSha1(ConstBytes ikm, ConstBytes salt, std::string_view info, Bytes out) {
  if (out.size() > 255 * SHA_DIGEST_LENGTH) Panic("hkdf: output too long");
  uint8_t prk[SHA_DIGEST_LENGTH];
  HmacSha1(salt).Sum({ikm}, prk);
  HmacSha1 expand(ConstBytes(prk, sizeof prk));
  uint8_t t[SHA_DIGEST_LENGTH];
  size_t t_len = 0;
  size_t filled = 0;
  for (uint8_t counter = 1; filled < out.size(); ++counter) {
    expand.Sum({ConstBytes(t, t_len), AsBytes(info), ConstBytes(&counter, 1)}, t);
    t_len = sizeof t;
    size_t n = std::min(out.size() - filled, sizeof t);
    std::memcpy(out.data() + filled, t, n);
    filled += n;
  }
}

}  // namespace korvel::shadowsocks
