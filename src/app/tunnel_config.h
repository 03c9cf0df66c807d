#pragma once

#include <string>
#include <string_view>

namespace korvel::app {

// The config URL as the connection log shows it: each element's user-info, and
// the body of a Shadowsocks key in the legacy form (which is the whole key,
// password included), are replaced by "REDACTED". A text that does not parse is
// shown as its element types alone.
std::string MaskedConfig(std::string_view config);

// The host of the server that the outermost element talks to, without port or
// brackets, for the route that keeps that traffic off the tunnel. Empty when
// the text is empty or does not parse. For an `ss` element it is the server
// that the key names, so a key in the legacy form is routed like any other.
std::string ServerHost(std::string_view config);

}  // namespace korvel::app
