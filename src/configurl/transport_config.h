#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "configurl/element_url.h"

namespace korvel::configurl {

// One parsed element of a config URL. A chain is handed around as its last
// (outermost) element; each element points at the one written before it, and the
// first element, which touches the network, has no BaseConfig. Immutable.
struct TransportConfig {
  ElementURL URL;
  std::shared_ptr<const TransportConfig> BaseConfig;
};

using TransportConfigPtr = std::shared_ptr<const TransportConfig>;

// The elements of a config text: the pieces between its "|", each trimmed of
// white space (so possibly empty); none for a text that is empty or white space.
std::vector<std::string_view> SplitConfigText(std::string_view text);

// The longest chain ParseConfig accepts. Building a chain, dialing through it
// and destroying it recurse once per element, on task stacks of 256 KiB; real
// chains have a handful of elements.
inline constexpr size_t kMaxConfigElements = 64;

// Parses a config text: elements separated by "|", each written as a URL. Returns
// the outermost element, or a null pointer when the text is empty or white space.
// A text of more than kMaxConfigElements elements is refused.
Result<TransportConfigPtr> ParseConfig(std::string_view text);

// The whole chain as text, innermost element first, each element masked
// (MaskElement); an empty string for a null chain.
std::string RedactedChain(const TransportConfig* config);

}  // namespace korvel::configurl
