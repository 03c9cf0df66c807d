#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace korvel::shadowsocks {

// Fills salts. Implementations are safe for concurrent use.
class SaltGenerator {
 public:
  virtual ~SaltGenerator() = default;
  // Fills the whole of `salt`.
  virtual Error GetSalt(Bytes salt) = 0;
};

using SaltGeneratorPtr = std::shared_ptr<SaltGenerator>;

// Salts from the system's cryptographically secure random source.
SaltGeneratorPtr RandomSaltGenerator();

// Salts that begin with `prefix`, the rest random. A prefix longer than the salt
// fails with "prefix is too long".
SaltGeneratorPtr NewPrefixSaltGenerator(std::vector<uint8_t> prefix);

}  // namespace korvel::shadowsocks
