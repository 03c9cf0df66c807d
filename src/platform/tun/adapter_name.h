#pragma once

#include <string_view>

namespace korvel::platform::tun {

// The program's one adapter, found again by this name at every start.
inline constexpr std::string_view kAdapterName = "KorvelVPN";

}  // namespace korvel::platform::tun
