#pragma once

#include <string>
#include <string_view>

namespace korvel::backend {

// The text of `raw` with every control character (and the backslash that
// introduces the escapes) written as \xNN or \\, so that a request can never
// start a line of its own in the server's log.
std::string EscapeForLog(std::string_view raw);

// "[Backend] GET /servers 200", with the method and the (decoded) path escaped.
std::string RequestLogLine(std::string_view method, std::string_view path, int status);

}  // namespace korvel::backend
