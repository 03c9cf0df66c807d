/*
 * Decodes percent escapes in a single pass over the text and stops at the first malformed one.
 */
#include "configurl/percent_encoding.h"

#include <cstdint>

namespace korvel::configurl {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_as_space) {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // A missing digit counts as -1, so an escape cut off by the end of the text fails like one
      // with a bad digit.
      int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        return Errorf("invalid URL escape \"{}\"", text.substr(i, 3));
      }
      // %2B gives 2 * 16 + 11 = 43, a plus sign, which is not looked at again and so does not
      // become a space.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

}  // namespace korvel::configurl
