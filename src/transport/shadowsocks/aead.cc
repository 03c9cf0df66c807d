/*
 * Seals and opens buffers with an AEAD through two long-lived OpenSSL contexts, one per direction.
 * Creation sets the cipher and key in both, re-keying replaces just the key, and each seal or open
 * sets just the nonce. Nonces come from the caller, who must not seal twice with the same key and
 * nonce.
 */
#include "transport/shadowsocks/aead.h"

#include <climits>

namespace korvel::shadowsocks {
namespace {

const Error kAuthenticationFailed = Error::New("message authentication failed");

Error openSslError(const char* what) { return Errorf("{} failed", what); }

}  // namespace

void increment(Nonce& nonce) {
  for (uint8_t& b : nonce) {
    // A non-zero result means no carry, so the loop stops: ff 00 becomes 00 01. When all bytes are
    // ff the counter wraps to zero.
    if (++b != 0) return;
  }
}

bool isZero(const Nonce& nonce) {
  for (uint8_t b : nonce) {
    if (b != 0) return false;
  }
  return true;
}

Result<Aead> Aead::New(const EVP_CIPHER* cipher, ConstBytes key) {
  Aead aead;
  aead.encrypt_.reset(EVP_CIPHER_CTX_new());
  aead.decrypt_.reset(EVP_CIPHER_CTX_new());
  if (!aead.encrypt_ || !aead.decrypt_) return openSslError("EVP_CIPHER_CTX_new");
  // OpenSSL receives the key as a bare pointer, so a short key would be read past its end if the
  // size were not checked first.
  if (static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)) != key.size()) {
    return Errorf("crypto: invalid key size {}", key.size());
  }
  if (EVP_EncryptInit_ex(aead.encrypt_.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(aead.decrypt_.get(), cipher, nullptr, key.data(), nullptr) != 1) {
    return openSslError("cipher initialisation");
  }
  return aead;
}

Error Aead::Rekey(ConstBytes key) {
  // A null cipher keeps the one chosen in New, so `key` must have that cipher's key length.
  if (EVP_EncryptInit_ex(encrypt_.get(), nullptr, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(decrypt_.get(), nullptr, nullptr, key.data(), nullptr) != 1) {
    return openSslError("cipher re-keying");
  }
  return Error();
}

Error Aead::Seal(const Nonce& nonce, Bytes buf) {
  if (buf.size() < kTagSize) return kShortBuffer;
  return SealTo(nonce, buf.first(buf.size() - kTagSize), buf);
}

Error Aead::SealTo(const Nonce& nonce, ConstBytes plaintext, Bytes out) {
  // The EVP calls take lengths as int, hence the upper bound.
  if (plaintext.size() > INT_MAX || out.size() != plaintext.size() + kTagSize) return kShortBuffer;
  const int len = static_cast<int>(plaintext.size());
  EVP_CIPHER_CTX* ctx = encrypt_.get();
  int written = 0;
  // The tag can be fetched only after the final call. For 18 bytes of plaintext, the ciphertext
  // fills bytes 0 to 17 and the tag bytes 18 to 33.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &written, plaintext.data(), len) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + written, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + len) != 1) {
    return openSslError("seal");
  }
  return Error();
}

Error Aead::Open(const Nonce& nonce, Bytes buf) {
  if (buf.size() < kTagSize || buf.size() - kTagSize > INT_MAX) return kUnexpectedEOF;
  const int len = static_cast<int>(buf.size() - kTagSize);
  EVP_CIPHER_CTX* ctx = decrypt_.get();
  int out = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, buf.data() + len) != 1 ||
      EVP_DecryptUpdate(ctx, buf.data(), &out, buf.data(), len) != 1) {
    return openSslError("open");
  }
  // The tag is verified here, after `buf` has been overwritten, so its contents must be discarded
  // on failure.
  if (EVP_DecryptFinal_ex(ctx, buf.data() + out, &out) != 1) return kAuthenticationFailed;
  return Error();
}

}  // namespace korvel::shadowsocks
