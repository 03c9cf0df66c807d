#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvel::configurl {

// One "key=value" of an option list, both decoded.
struct OptionPair {
  std::string Key;
  std::string Value;
};

// Splits an option list written as a query string ("sni=a&certname=b") into its
// pairs, in order. Empty pairs are skipped; a pair without "=" has an empty value;
// "+" decodes to a space. A pair holding ";" or a malformed escape fails.
Result<std::vector<OptionPair>> ParseOptionPairs(std::string_view text);

// An option an element type accepts.
struct OptionSpec {
  std::string_view Name;   // lower case; keys match it in any letter case
  std::string_view Label;  // names the option in "<Label> option must has one value, found N"
};

// Option name (as in OptionSpec::Name) → its value, for the options given.
using OptionValues = std::map<std::string, std::string, std::less<>>;

// Parses an option list and checks it against the options a type accepts: an
// unknown key fails with "unsupported option <key as written>", an option given
// more than once (in any letter case) fails with its repeated-value message.
// The first unknown key is reported before any repeated option; repeated options
// are reported in order of first appearance.
Result<OptionValues> ReadOptions(std::string_view text, std::span<const OptionSpec> specs);

}  // namespace korvel::configurl
