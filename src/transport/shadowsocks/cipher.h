#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "transport/shadowsocks/aead.h"

namespace korvel::shadowsocks {

// One supported AEAD construction and its sizes in bytes.
struct CipherSpec {
  std::string_view name;          // the AEAD_* form
  std::string_view openssl_name;  // what EVP_CIPHER_fetch knows it by
  size_t keySize;
  size_t saltSize;
  size_t tagSize;

  // The fetched cipher; fetched once for the whole process.
  const EVP_CIPHER* evp() const;
  // Makes the AEAD from a key of keySize bytes.
  Result<Aead> newInstance(ConstBytes key) const;
};

// "unsupported cipher " followed by the name as given.
Error ErrUnsupportedCipher(std::string_view name);

// Looks a cipher up by any of its names, in any letter case.
Result<const CipherSpec*> cipherByName(std::string_view name);

inline constexpr size_t kMaxKeySize = 32;
inline constexpr size_t kMaxSaltSize = 32;

// A cipher and its master key, shared by every connection of a dialer or listener.
class EncryptionKey {
 public:
  EncryptionKey(const CipherSpec& cipher, std::string_view secret_text);

  size_t SaltSize() const { return cipher_->saltSize; }
  size_t TagSize() const { return cipher_->tagSize; }
  const CipherSpec& Cipher() const { return *cipher_; }
  ConstBytes Secret() const { return ConstBytes(secret_.data(), cipher_->keySize); }

  // The AEAD of the sub-key that `salt` selects.
  Result<Aead> NewAEAD(ConstBytes salt) const;
  // Points an existing AEAD of this cipher at the sub-key of `salt`, reusing
  // its cipher contexts (one per datagram, without allocating).
  Error RekeyAEAD(Aead& aead, ConstBytes salt) const;

 private:
  void deriveSubkey(ConstBytes salt, Bytes subkey) const;

  const CipherSpec* cipher_;
  std::array<uint8_t, kMaxKeySize> secret_{};
};

using EncryptionKeyPtr = std::shared_ptr<const EncryptionKey>;

Result<EncryptionKeyPtr> NewEncryptionKey(std::string_view cipher_name,
                                          std::string_view secret_text);

}  // namespace korvel::shadowsocks
