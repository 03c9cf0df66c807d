/*
 * Turns a cipher name and a secret text into a master key, and the master key plus a salt into a
 * ready AEAD. The name is looked up in a fixed table, the master key is computed once at
 * construction, and each salt then yields its own sub-key through HKDF. The OpenSSL cipher objects
 * are fetched together on first use and shared by all keys.
 */
#include "transport/shadowsocks/cipher.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "transport/shadowsocks/kdf.h"

namespace korvel::shadowsocks {
namespace {

// Both ends must use the same string, or they derive different sub-keys from the same salt.
constexpr std::string_view kSubkeyInfo = "ss-subkey";

// The numbers are the key, salt and tag sizes; each salt is as long as its key.
constexpr CipherSpec kChaCha20Poly1305{"AEAD_CHACHA20_POLY1305", "ChaCha20-Poly1305", 32, 32, 16};
constexpr CipherSpec kAes256Gcm{"AEAD_AES_256_GCM", "AES-256-GCM", 32, 32, 16};
constexpr CipherSpec kAes192Gcm{"AEAD_AES_192_GCM", "AES-192-GCM", 24, 24, 16};
constexpr CipherSpec kAes128Gcm{"AEAD_AES_128_GCM", "AES-128-GCM", 16, 16, 16};

struct CipherName {
  // Must be upper case, because the lookup converts the requested name before comparing.
  std::string_view upper_name;
  const CipherSpec* spec;
};

constexpr CipherName kCipherNames[] = {
    {"AEAD_CHACHA20_POLY1305", &kChaCha20Poly1305},
    {"CHACHA20-IETF-POLY1305", &kChaCha20Poly1305},
    {"AEAD_AES_256_GCM", &kAes256Gcm},
    {"AES-256-GCM", &kAes256Gcm},
    {"AEAD_AES_192_GCM", &kAes192Gcm},
    {"AES-192-GCM", &kAes192Gcm},
    {"AEAD_AES_128_GCM", &kAes128Gcm},
    {"AES-128-GCM", &kAes128Gcm},
};

// Implicit fetches through EVP_aes_256_gcm() and friends look the provider up on
// every initialisation; an explicitly fetched cipher does so once. The fetched
// ciphers live as long as the process.
const EVP_CIPHER* fetchOnce(const CipherSpec& spec) {
  using Fetched = std::pair<const CipherSpec*, const EVP_CIPHER*>;
  // Initialised once even when threads race. A failed fetch is stored as null and not retried.
  static const std::array<Fetched, 4> fetched = [] {
    std::array<Fetched, 4> out;
    size_t i = 0;
    for (const CipherSpec* s : {&kChaCha20Poly1305, &kAes256Gcm, &kAes192Gcm, &kAes128Gcm}) {
      out[i++] = {s, EVP_CIPHER_fetch(nullptr, std::string(s->openssl_name).c_str(), nullptr)};
    }
    return out;
  }();
  for (const auto& [s, cipher] : fetched) {
    // Specs are matched by address, so a copy of a CipherSpec finds nothing and gets null.
    if (s == &spec) return cipher;
  }
  return nullptr;
}

}  // namespace

const EVP_CIPHER* CipherSpec::evp() const { return fetchOnce(*this); }

Result<Aead> CipherSpec::newInstance(ConstBytes key) const {
  const EVP_CIPHER* cipher = evp();
  if (cipher == nullptr) return Errorf("cipher {} is not available", openssl_name);
  return Aead::New(cipher, key);
}

Error ErrUnsupportedCipher(std::string_view name) {
  return Error::New("unsupported cipher " + std::string(name));
}

Result<const CipherSpec*> cipherByName(std::string_view name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (const CipherName& entry : kCipherNames) {
    if (entry.upper_name == upper) return entry.spec;
  }
  return ErrUnsupportedCipher(name);
}

EncryptionKey::EncryptionKey(const CipherSpec& cipher, std::string_view secret_text)
    : cipher_(&cipher) {
  // Fills only the first keySize bytes, for example 16 of 32 for AES-128-GCM. The rest stays zero
  // and Secret() leaves it out.
  evpBytesToKeyMd5(secret_text, Bytes(secret_.data(), cipher.keySize));
}

void EncryptionKey::deriveSubkey(ConstBytes salt, Bytes subkey) const {
  hkdfSha1(Secret(), salt, kSubkeyInfo, subkey);
}

Result<Aead> EncryptionKey::NewAEAD(ConstBytes salt) const {
  std::array<uint8_t, kMaxKeySize> subkey;
  Bytes key(subkey.data(), cipher_->keySize);
  deriveSubkey(salt, key);
  Result<Aead> aead = cipher_->newInstance(key);
  // The result is held first so that the sub-key is wiped from the stack on failure too.
  // OPENSSL_cleanse is used because a plain memset before returning may be optimised away.
  OPENSSL_cleanse(subkey.data(), subkey.size());
  return aead;
}

Error EncryptionKey::RekeyAEAD(Aead& aead, ConstBytes salt) const {
  std::array<uint8_t, kMaxKeySize> subkey;
  Bytes key(subkey.data(), cipher_->keySize);
  deriveSubkey(salt, key);
  // Only the key changes, so `aead` must have been made for this same cipher.
  Error err = aead.Rekey(key);
  OPENSSL_cleanse(subkey.data(), subkey.size());
  return err;
}

Result<EncryptionKeyPtr> NewEncryptionKey(std::string_view cipher_name,
                                          std::string_view secret_text) {
  Result<const CipherSpec*> cipher = cipherByName(cipher_name);
  if (!cipher) return cipher.error();
  return std::make_shared<const EncryptionKey>(**cipher, secret_text);
}

}  // namespace korvel::shadowsocks
