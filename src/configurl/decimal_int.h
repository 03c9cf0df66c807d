#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace korvel::configurl {

// Reads a signed decimal integer: an optional "+" or "-" and at least one digit,
// nothing else (no white space). Errors read `parsing "12x": invalid syntax` and
// `parsing "99999999999999999999": value out of range`.
Result<int64_t> ParseDecimalInt(std::string_view text);

}  // namespace korvel::configurl
