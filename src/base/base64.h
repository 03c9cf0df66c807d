#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvel {

// Standard alphabet with "=" padding.
std::string Base64StdEncode(std::string_view data);
// Strict: the standard alphabet, padding required, no white space, and the
// unused bits of the last group must be zero.
Result<std::string> Base64StdDecode(std::string_view text);

// URL-safe alphabet ("-" and "_") without padding.
std::string Base64RawURLEncode(std::string_view data);
// Strict: the URL-safe alphabet, no padding allowed.
Result<std::string> Base64RawURLDecode(std::string_view text);

}  // namespace korvel
