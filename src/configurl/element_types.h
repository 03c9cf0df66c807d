#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace korvel::configurl {

// The type names of the elements this system builds. Logs show a type name only
// when it is one of these: a text that merely looks like one could be a key
// written without its type. RegisterDefaultProviders registers no other name.
inline constexpr std::array<std::string_view, 10> kElementTypes = {
    "disorder", "do53", "doh", "override", "socks5", "split", "ss", "tls", "tlsfrag", "ws"};

inline bool IsElementType(std::string_view lower_case_name) {
  return std::find(kElementTypes.begin(), kElementTypes.end(), lower_case_name) !=
         kElementTypes.end();
}

}  // namespace korvel::configurl
