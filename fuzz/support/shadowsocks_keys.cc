/*
 * Keeps two tables of keys, one per password, with the same cipher order in both. The index wraps
 * modulo four, so 6 picks aes-192-gcm from either table, and FixedKey and WrongKey differ in the
 * password alone.
 */
#include "shadowsocks_keys.h"

#include <array>
#include <cstdlib>

namespace korvel::fuzz {
namespace {

constexpr std::array<const char*, 4> kCiphers = {"chacha20-ietf-poly1305", "aes-128-gcm",
                                                 "aes-192-gcm", "aes-256-gcm"};

shadowsocks::EncryptionKeyPtr makeKey(uint8_t which, const char* password) {
  auto key = shadowsocks::NewEncryptionKey(kCiphers[which % kCiphers.size()], password);
  if (!key.ok()) std::abort();
  return *key;
}

}  // namespace

shadowsocks::EncryptionKeyPtr FixedKey(uint8_t which) {
  // Built on the first call and shared by later inputs, which spares making keys for each one.
  static const std::array<shadowsocks::EncryptionKeyPtr, 4> keys = {
      makeKey(0, "fuzz-key"), makeKey(1, "fuzz-key"), makeKey(2, "fuzz-key"),
      makeKey(3, "fuzz-key")};
  return keys[which % keys.size()];
}

shadowsocks::EncryptionKeyPtr WrongKey(uint8_t which) {
  static const std::array<shadowsocks::EncryptionKeyPtr, 4> keys = {
      makeKey(0, "other-key"), makeKey(1, "other-key"), makeKey(2, "other-key"),
      makeKey(3, "other-key")};
  return keys[which % keys.size()];
}

}  // namespace korvel::fuzz
