#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/io.h"
#include "base/result.h"

namespace korvel::shadowsocks {

inline constexpr size_t kNonceSize = 12;

// The per-key nonce: a little-endian counter, zero for a fresh sub-key.
using Nonce = std::array<uint8_t, kNonceSize>;

// Adds one to the little-endian counter, carrying over byte boundaries.
void increment(Nonce& nonce);
bool isZero(const Nonce& nonce);

// One AEAD key bound to an OpenSSL cipher context that is reused for every seal
// and open, so the hot path makes no allocation.
class Aead {
 public:
  static constexpr size_t kTagSize = 16;

  // `cipher` must be an AEAD with a 12-byte nonce and a 16-byte tag.
  static Result<Aead> New(const EVP_CIPHER* cipher, ConstBytes key);

  // Replaces the key, keeping the context (and its memory).
  Error Rekey(ConstBytes key);

  // Seals the first `buf.size() - kTagSize` bytes in place and writes the tag into
  // the last kTagSize bytes.
  Error Seal(const Nonce& nonce, Bytes buf);
  // Seals `plaintext` into `out`, which holds plaintext.size() + kTagSize bytes.
  Error SealTo(const Nonce& nonce, ConstBytes plaintext, Bytes out);
  // Opens `buf` (ciphertext followed by its tag) in place; the plaintext is the
  // first `buf.size() - kTagSize` bytes.
  Error Open(const Nonce& nonce, Bytes buf);

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  };
  Aead() = default;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> encrypt_;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> decrypt_;
};

}  // namespace korvel::shadowsocks
