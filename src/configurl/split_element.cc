/*
 * Parses the list of piece sizes of a split element and registers the element as a wrapper around
 * its base stream dialer. The text is cut at commas, each item is trimmed and cut at the star, and
 * every item yields one count and size. A faulty item fails the whole list, and with it the
 * building of the chain.
 */
#include "configurl/split_element.h"

#include "configurl/decimal_int.h"
#include "configurl/masking.h"
#include "configurl/stream_wrapper_element.h"
#include "transport/split/stream_dialer.h"

namespace korvel::configurl {
namespace {

std::string_view trimSpace(std::string_view s) {
  const std::string_view space = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Empty parts are kept, so there is at least one part: "5," gives "5" and "". The parts are views
// and must not outlive the text.
std::vector<std::string_view> splitAt(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t pos;;) {
    pos = s.find(sep);
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

}  // namespace

Result<std::vector<split::RepeatedSplit>> ParseSplitList(std::string_view text) {
  std::vector<split::RepeatedSplit> splits;
  for (std::string_view item : splitAt(text, ',')) {
    std::vector<std::string_view> pieces = splitAt(trimSpace(item), '*');
    // An item without a star counts once: 100 becomes {1, 100}, while 5*2 becomes {5, 2}, five
    // pieces of two bytes.
    split::RepeatedSplit entry{1, 0};
    if (pieces.size() == 1) {
      // Only the item as a whole was trimmed, so spaces next to a star are still in the pieces
      // here.
      Result<int64_t> bytes = ParseDecimalInt(pieces[0]);
      if (!bytes) return Errorf("bytes is not a number: {}", MaskValue(pieces[0]));
      entry.Bytes = *bytes;
    } else if (pieces.size() == 2) {
      Result<int64_t> count = ParseDecimalInt(pieces[0]);
      if (!count) return Errorf("count is not a number: {}", MaskValue(pieces[0]));
      Result<int64_t> bytes = ParseDecimalInt(pieces[1]);
      if (!bytes) return Errorf("bytes is not a number: {}", MaskValue(pieces[1]));
      entry = {*count, *bytes};
    } else {
      return Errorf(
          "split format must be a comma-separated list of '[$COUNT*]$BYTES' (e.g. '100,5*2'). "
          "Got {}",
          MaskValue(item));
    }
    splits.push_back(entry);
  }
  return splits;
}

void RegisterSplitElement(ProviderContainer& container) {
  RegisterStreamWrapperElement(
      container, "split",
      [](transport::StreamDialerPtr base,
         const TransportConfig& config) -> Result<transport::StreamDialerPtr> {
        Result<std::vector<split::RepeatedSplit>> splits = ParseSplitList(config.URL.Opaque);
        if (!splits) return splits.error();
        // The lambda owns the list and makes a new iterator on every call, so each one starts from
        // the first entry.
        return split::NewStreamDialer(std::move(base), [list = std::move(*splits)] {
          return split::NewRepeatedSplitIterator(list);
        });
      });
}

}  // namespace korvel::configurl
