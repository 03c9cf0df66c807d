#pragma once

#include <string>
#include <string_view>

namespace korvel::app {

// The config URL as the connection log shows it: every element masked by the
// one rule of configurl::MaskElement (type names and plain hosts stay, user-info,
// legacy key bodies and every other part become "REDACTED"), whether the text
// parses or not.
std::string MaskedConfig(std::string_view config);

}  // namespace korvel::app
