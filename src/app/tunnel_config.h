#pragma once

#include <string>
#include <string_view>

namespace korvel::app {

// The config URL as the connection log shows it: each element's user-info, and
// the body of a Shadowsocks key in the legacy form (which is the whole key,
// password included), are replaced by "REDACTED". A text that does not parse is
// shown as its element types alone.
std::string MaskedConfig(std::string_view config);

}  // namespace korvel::app
