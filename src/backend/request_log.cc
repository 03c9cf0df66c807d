/*
 * Formats a finished request as a single log line, escaping the parts that the client controls
 * first.
 */
#include "backend/request_log.h"

#include <fmt/format.h>

namespace korvel::backend {

std::string EscapeForLog(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    // Plain char may be signed: without the cast a UTF-8 byte such as 0xc3 would be negative,
    // count as below 0x20 and be escaped.
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string RequestLogLine(std::string_view method, std::string_view path, int status) {
  return fmt::format("[Backend] {} {} {}", EscapeForLog(method), EscapeForLog(path), status);
}

}  // namespace korvel::backend
