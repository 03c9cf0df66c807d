#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel {

// Fills `out` from the system's cryptographically secure random source.
Error SecureRandom(void* out, size_t size);

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace korvel
