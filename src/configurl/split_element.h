#pragma once

#include <string_view>
#include <vector>

#include "configurl/provider_container.h"
#include "transport/split/split_writer.h"

namespace korvel::configurl {

// Registers the `split` stream dialer. Its list is written '[$COUNT*]$BYTES',...:
// "split:100,2*5" cuts every connection into a piece of 100 bytes, then two of 5,
// then the rest.
void RegisterSplitElement(ProviderContainer& container);

// The list of a `split` element, in the order written.
Result<std::vector<split::RepeatedSplit>> ParseSplitList(std::string_view text);

}  // namespace korvel::configurl
