#pragma once

#include <functional>

#include "transport/interfaces.h"
#include "transport/split/split_writer.h"

namespace korvel::split {

// Gives every new connection its own split-length source, so each connection is
// cut by the whole pattern from its head.
using SplitSourceFactory = std::function<SplitLengthSource()>;

// Wraps `dialer`: the outgoing bytes of each connection are cut at the lengths
// `nextSplit` gives and handed to the inner connection piece by piece. Reads,
// half-closes, close, addresses and deadlines go straight to the inner connection.
class splitDialer final : public transport::StreamDialer {
 public:
  splitDialer(transport::StreamDialerPtr dialer, SplitSourceFactory nextSplit);
  Result<transport::StreamConnPtr> DialStream(const Context& ctx,
                                              std::string_view address) override;

 private:
  transport::StreamDialerPtr dialer_;
  SplitSourceFactory nextSplit_;
};

// Errors: "argument dialer must not be nil", "argument nextSplit must not be nil".
Result<transport::StreamDialerPtr> NewStreamDialer(transport::StreamDialerPtr dialer,
                                                   SplitSourceFactory nextSplit);

}  // namespace korvel::split
