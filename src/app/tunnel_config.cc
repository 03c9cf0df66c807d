/*
 * Rewrites a config URL for the log with its credentials replaced by a fixed word. MaskedConfig
 * parses the text and, on success, walks the chain and masks each element; when parsing fails, it
 * cuts the raw text at each '|' and keeps no more than the scheme of each piece.
 */
#include "app/tunnel_config.h"

#include <algorithm>

#include "configurl/ss_element.h"
#include "configurl/transport_config.h"

namespace korvel::app {
namespace {

constexpr std::string_view kMask = "REDACTED";

bool isSchemeCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// A Shadowsocks key without user-info is in the legacy form: the text that
// stands where a host would is the whole key in base64.
bool isLegacyShadowsocksKey(const configurl::ElementURL& url) {
  return url.Scheme == "ss" && !url.User.has_value() && !url.Host.empty();
}

std::string maskedElement(const configurl::ElementURL& url) {
  configurl::ElementURL shown = url;
  bool had_user = shown.User.has_value();
  shown.User.reset();
  // Asks about `url`, not `shown`: the user-info of `shown` is already gone, so every "ss" element
  // with a host would look legacy.
  if (isLegacyShadowsocksKey(url)) shown.Host = kMask;
  std::string text = shown.Redacted();
  if (!had_user) return text;
  std::string authority_start = shown.Scheme + "://";
  if (text.starts_with(authority_start)) {
    return authority_start + std::string(kMask) + "@" + text.substr(authority_start.size());
  }
  // Reached when the text has no "//" after the scheme: the scheme and its colon are skipped, and
  // the rest follows the mask.
  return shown.Scheme + "://" + std::string(kMask) + "@" + text.substr(shown.Scheme.size() + 1);
}

// Only the type names: the parser could not tell where credentials end.
std::string maskedUnparsed(std::string_view config) {
  std::string text;
  size_t start = 0;
  while (true) {
    size_t bar = config.find('|', start);
    // For the last piece `bar` is npos, and substr cuts the oversized count to what is left.
    std::string_view piece = config.substr(start, bar - start);
    size_t first = piece.find_first_not_of(" \t\n\v\f\r");
    piece = first == std::string_view::npos ? std::string_view() : piece.substr(first);
    std::string_view scheme = piece.substr(0, piece.find(':'));
    if (!text.empty()) text += '|';
    // A piece without a colon has a scheme as long as itself and is masked whole. So is
    // "pw-Secret@host:1", because '@' is no scheme character, while "split:2" becomes
    // "split:REDACTED".
    if (scheme.size() < piece.size() && !scheme.empty() &&
        std::all_of(scheme.begin(), scheme.end(), isSchemeCharacter)) {
      text += std::string(scheme) + ":" + std::string(kMask);
    } else {
      text += kMask;
    }
    if (bar == std::string_view::npos) return text;
    start = bar + 1;
  }
}

}  // namespace

std::string MaskedConfig(std::string_view config) {
  auto chain = configurl::ParseConfig(config);
  if (!chain.ok()) return maskedUnparsed(config);
  std::string text;
  for (const configurl::TransportConfig* element = chain->get(); element != nullptr;
       element = element->BaseConfig.get()) {
    // The walk starts at the last element of the text, so each further one goes in front.
    text = text.empty() ? maskedElement(element->URL) : maskedElement(element->URL) + "|" + text;
  }
  return text;
}

}  // namespace korvel::app
