/*
 * Parses in two steps: a character check settles the syntax, then std::from_chars computes the
 * value and detects overflow. Error texts carry the input only through MaskValue.
 */
#include "configurl/decimal_int.h"

#include <charconv>

#include "configurl/masking.h"

namespace korvel::configurl {

Result<int64_t> ParseDecimalInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  // False for empty text and for a lone sign, which also makes text.front() valid further down.
  bool only_digits = !digits.empty();
  for (char c : digits) only_digits = only_digits && c >= '0' && c <= '9';
  if (!only_digits) return Errorf("parsing \"{}\": invalid syntax", MaskValue(text));
  // from_chars takes a "-" but not a "+".
  std::string_view number = text.front() == '+' ? digits : text;
  // The minus sign stays in `number`, so the lowest int64 value parses without a negation that
  // would overflow.
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Errorf("parsing \"{}\": value out of range", MaskValue(text));
  }
  if (ec != std::errc() || end != number.data() + number.size()) {
    return Errorf("parsing \"{}\": invalid syntax", MaskValue(text));
  }
  return value;
}

}  // namespace korvel::configurl
