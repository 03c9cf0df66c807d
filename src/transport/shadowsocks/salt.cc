/*
 * Provides the two sources of salts: wholly random ones, and ones with a fixed beginning and a
 * random remainder. Both draw their random bytes through one helper, which turns a failure of
 * OpenSSL's generator into an error.
 */
#include "transport/shadowsocks/salt.h"

#include <openssl/rand.h>

#include <climits>
#include <cstring>

namespace korvel::shadowsocks {
namespace {

Error fillRandom(Bytes out) {
  if (out.empty()) return Error();
  // RAND_bytes takes its length as an int and reports success only by returning 1.
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error::New("random source failed");
  }
  return Error();
}

class CryptoRandomSaltGenerator final : public SaltGenerator {
 public:
  Error GetSalt(Bytes salt) override { return fillRandom(salt); }
};

class PrefixSaltGenerator final : public SaltGenerator {
 public:
  explicit PrefixSaltGenerator(std::vector<uint8_t> prefix) : prefix_(std::move(prefix)) {}

  Error GetSalt(Bytes salt) override {
    // Must come before the copy and the subspan, which would both run past the salt. A prefix of
    // exactly the salt's length passes and leaves nothing to randomize.
    if (prefix_.size() > salt.size()) return Error::New("prefix is too long");
    if (!prefix_.empty()) std::memcpy(salt.data(), prefix_.data(), prefix_.size());
    return fillRandom(salt.subspan(prefix_.size()));
  }

 private:
  const std::vector<uint8_t> prefix_;
};

}  // namespace

SaltGeneratorPtr RandomSaltGenerator() {
  static const SaltGeneratorPtr generator = std::make_shared<CryptoRandomSaltGenerator>();
  return generator;
}

SaltGeneratorPtr NewPrefixSaltGenerator(std::vector<uint8_t> prefix) {
  return std::make_shared<PrefixSaltGenerator>(std::move(prefix));
}

}  // namespace korvel::shadowsocks
