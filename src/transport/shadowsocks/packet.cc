/*
 * Seals and opens single datagrams laid out as salt, ciphertext and tag. Both directions derive a
 * sub-key from the datagram's salt and load it into an AEAD cached per thread and cipher, so no
 * lock is needed.
 */
#include "transport/shadowsocks/packet.h"

#include <array>
#include <cstring>
#include <optional>

namespace korvel::shadowsocks {
namespace {

const Error kShortPacket = Error::New("short packet");

// Every datagram has its own sub-key. Re-keying a per-thread AEAD of the cipher
// keeps OpenSSL from allocating a context for each datagram.
Result<Aead*> datagramAead(const EncryptionKey& key, ConstBytes salt) {
  static constexpr size_t kSlots = 4;
  thread_local std::array<std::pair<const EVP_CIPHER*, std::optional<Aead>>, kSlots> cache;
  const EVP_CIPHER* cipher = key.Cipher().evp();
  for (auto& [slot_cipher, aead] : cache) {
    if (slot_cipher == cipher) {
      // Re-keyed on every hit, because the slot holds the sub-key of whichever datagram used it
      // last. A pointer returned earlier for this cipher now works with the new key.
      if (Error err = key.RekeyAEAD(*aead, salt)) return err;
      return &*aead;
    }
    if (slot_cipher == nullptr) {
      Result<Aead> made = key.NewAEAD(salt);
      if (!made) return made.error();
      // Recorded only once the AEAD exists, so a failed attempt leaves the slot free.
      slot_cipher = cipher;
      aead.emplace(std::move(*made));
      return &*aead;
    }
  }
  return Error::New("no cipher slot left");  // only four ciphers exist
}

}  // namespace

Result<Bytes> PackSalt(Bytes dst, ConstBytes plaintext, const EncryptionKey& key,
                       SaltGenerator& salt_generator) {
  const size_t salt_size = key.SaltSize();
  // With AES-128-GCM, 100 bytes of plaintext need 16 + 100 + 16 = 132.
  const size_t total = salt_size + plaintext.size() + key.TagSize();
  if (dst.size() < total) return kShortBuffer;
  Bytes salt = dst.first(salt_size);
  // Written before the plaintext is moved, so `plaintext` must not overlap the salt's part of
  // `dst`.
  if (Error err = salt_generator.GetSalt(salt)) return err;
  Result<Aead*> aead = datagramAead(key, salt);
  if (!aead) return aead.error();
  Bytes sealed = dst.subspan(salt_size, plaintext.size() + key.TagSize());
  if (!plaintext.empty() && sealed.data() != plaintext.data()) {
    std::memmove(sealed.data(), plaintext.data(), plaintext.size());
  }
  // The fixed nonce is acceptable only because each datagram gets a fresh salt and so its own key.
  if (Error err = (*aead)->Seal(Nonce{}, sealed)) return err;
  return dst.first(total);
}

Result<Bytes> Unpack(Bytes dst, Bytes packet, const EncryptionKey& key) {
  const size_t salt_size = key.SaltSize();
  if (packet.size() < salt_size) return kShortPacket;
  Bytes sealed = packet.subspan(salt_size);
  if (sealed.size() < key.TagSize()) return kUnexpectedEOF;
  if (!dst.empty()) {
    // Opening happens inside `dst`, so it needs room for the tag too: 116 bytes for 100 of
    // plaintext.
    if (dst.size() < sealed.size()) return kShortBuffer;
    std::memmove(dst.data(), sealed.data(), sealed.size());
    sealed = dst.first(sealed.size());
  }
  Result<Aead*> aead = datagramAead(key, packet.first(salt_size));
  if (!aead) return aead.error();
  if (Error err = (*aead)->Open(Nonce{}, sealed)) return err;
  return sealed.first(sealed.size() - key.TagSize());
}

}  // namespace korvel::shadowsocks
