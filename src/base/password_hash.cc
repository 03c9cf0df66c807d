/*
 * Turns a password into a self-describing hash string and checks passwords against such strings.
 * The costs and the salt are stored in the string, so verification reads them from there and not
 * from the constants here. Changing a constant therefore affects new hashes only, and old ones
 * still verify.
 */
#include "base/password_hash.h"

#include <argon2.h>

#include <cstdint>
#include <vector>

#include "base/secure_random.h"

namespace korvel {
namespace {

// OWASP's recommended Argon2id cost: 19 MiB, two passes, one lane.
constexpr uint32_t kMemoryKiB = 19 * 1024;
constexpr uint32_t kPasses = 2;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  uint8_t salt[kSaltBytes];
  if (Error err = SecureRandom(salt, sizeof salt)) return err;
  // The computed length includes the terminator, so the text is built in a char buffer and copied
  // into a string up to that terminator.
  std::vector<char> encoded(
      argon2_encodedlen(kPasses, kMemoryKiB, kLanes, kSaltBytes, kHashBytes, Argon2_id));
  int rc = argon2id_hash_encoded(kPasses, kMemoryKiB, kLanes, password.data(), password.size(),
                                 salt, sizeof salt, kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return Errorf("password hashing failed: {}", argon2_error_message(rc));
  return std::string(encoded.data());
}

bool VerifyPassword(std::string_view phc, std::string_view password) {
  std::string encoded(phc);  // argon2 wants a terminated string
  return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

}  // namespace korvel
