/*
 * Turns a config text into a linked chain of elements, and a chain back into masked text.
 * ParseConfig has SplitConfigText cut and trim the pieces, then wraps them from left to right, so
 * the last piece ends up outermost. RedactedChain follows the BaseConfig links the other way and
 * reverses what it collected.
 */
#include "configurl/transport_config.h"

#include <vector>

namespace korvel::configurl {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view trimWhiteSpace(std::string_view text) {
  size_t begin = text.find_first_not_of(kWhiteSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kWhiteSpace);
  return text.substr(begin, end - begin + 1);
}

}  // namespace

// The pieces are views into the caller's text, which has to outlive them.
std::vector<std::string_view> SplitConfigText(std::string_view text) {
  std::vector<std::string_view> pieces;
  text = trimWhiteSpace(text);
  if (text.empty()) return pieces;
  size_t start = 0;
  while (true) {
    size_t bar = text.find('|', start);
    // At the last piece bar is npos and substr clamps the huge count to the end. For "a|" the
    // second round starts at 2, the text's size, and adds an empty piece.
    pieces.push_back(trimWhiteSpace(text.substr(start, bar - start)));
    if (bar == std::string_view::npos) return pieces;
    start = bar + 1;
  }
}

Result<TransportConfigPtr> ParseConfig(std::string_view text) {
  std::vector<std::string_view> pieces = SplitConfigText(text);
  if (pieces.empty()) return TransportConfigPtr();
  // Counted before a link is made, because destroying an overlong chain would recurse too.
  if (pieces.size() > kMaxConfigElements) {
    return Errorf("config has {} elements, more than the {} supported", pieces.size(),
                  kMaxConfigElements);
  }

  TransportConfigPtr outermost;
  for (std::string_view raw_piece : pieces) {
    std::string piece(raw_piece);
    if (piece.empty()) return Error::New("empty config part");
    // A bare type name such as "tls" reads as that type with nothing after it.
    if (piece.find(':') == std::string::npos) piece += ':';
    auto url = ParseElementURL(piece);
    if (!url.ok()) return Wrapf(url.error(), "part is not a valid URL");
    // The old outermost moves into the new element's BaseConfig before the assignment replaces it.
    outermost = std::make_shared<const TransportConfig>(
        TransportConfig{std::move(url).value(), std::move(outermost)});
  }
  return outermost;
}

std::string RedactedChain(const TransportConfig* config) {
  std::vector<std::string> outermost_first;
  for (; config != nullptr; config = config->BaseConfig.get()) {
    outermost_first.push_back(config->URL.Redacted());
  }
  std::string text;
  for (auto element = outermost_first.rbegin(); element != outermost_first.rend(); ++element) {
    if (!text.empty()) text += '|';
    text += *element;
  }
  return text;
}

}  // namespace korvel::configurl
