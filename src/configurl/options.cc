/*
 * Turns an option list in query-string form into a map from option name to value. The text is
 * split and decoded into pairs, each key is looked up in the caller's table of accepted options,
 * and the values are gathered per table entry so that repeats are counted before the result is
 * built. The first failure ends the work and no partial result is returned.
 */
#include "configurl/options.h"

#include <algorithm>

#include "configurl/masking.h"
#include "configurl/percent_encoding.h"

namespace korvel::configurl {
namespace {

std::string toLowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The result points into the caller's table, so its address identifies the option whatever the
// spelling of the key; null means no match.
const OptionSpec* findSpec(std::span<const OptionSpec> specs, std::string_view key) {
  std::string lower = toLowerAscii(key);
  auto spec = std::find_if(specs.begin(), specs.end(),
                           [&](const OptionSpec& s) { return s.Name == lower; });
  return spec == specs.end() ? nullptr : &*spec;
}

}  // namespace

Result<std::vector<OptionPair>> ParseOptionPairs(std::string_view text) {
  std::vector<OptionPair> pairs;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    // Checked before decoding, so an escaped %3B passes and becomes a semicolon in the key or
    // value.
    if (pair.find(';') != std::string_view::npos) {
      return Error::New("invalid semicolon separator in query");
    }
    size_t eq = pair.find('=');
    // Splitting precedes decoding, so an escaped & or = stays inside its key or value. Without =
    // the length is npos and the whole pair is the key.
    auto key = PercentDecode(pair.substr(0, eq), true);
    if (!key.ok()) return key.error();
    auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!value.ok()) return value.error();
    pairs.push_back({std::move(key).value(), std::move(value).value()});
  }
  return pairs;
}

Result<OptionValues> ReadOptions(std::string_view text, std::span<const OptionSpec> specs) {
  auto pairs = ParseOptionPairs(text);
  if (!pairs.ok()) return pairs.error();

  // Values are counted per option, not per spelling, so "SNI=a&sni=b" is a repeat
  // rather than two options of which one silently wins.
  std::vector<const OptionSpec*> first_seen;
  std::map<const OptionSpec*, std::vector<std::string>> values;
  for (OptionPair& pair : *pairs) {
    const OptionSpec* spec = findSpec(specs, pair.Key);
    if (spec == nullptr) return Errorf("unsupported option {}", MaskValue(pair.Key));
    auto& option_values = values[spec];
    // The list is empty only at the first sight of an option, since a value is pushed next, even
    // an empty one.
    if (option_values.empty()) first_seen.push_back(spec);
    option_values.push_back(std::move(pair.Value));
  }

  OptionValues result;
  for (const OptionSpec* spec : first_seen) {
    auto& option_values = values[spec];
    if (option_values.size() != 1) {
      return Errorf("{} option must has one value, found {}", spec->Label, option_values.size());
    }
    result.emplace(spec->Name, std::move(option_values.front()));
  }
  return result;
}

}  // namespace korvel::configurl
