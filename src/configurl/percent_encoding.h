#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace korvel::configurl {

// Decodes every "%XX" escape. With `plus_as_space`, as in a query string, "+"
// also stands for a space. A "%" not followed by two hex digits fails with
// `invalid URL escape "%zz"`.
Result<std::string> PercentDecode(std::string_view text, bool plus_as_space);

}  // namespace korvel::configurl
