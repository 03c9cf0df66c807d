#pragma once

#include <cstdint>

#include "transport/interfaces.h"

namespace korvel::disorder {

// Wraps a dialer of plain TCP connections (it must be the innermost of a chain):
// write number `disorderPacketN` of every connection leaves with a hop limit of 1.
class disorderDialer final : public transport::StreamDialer {
 public:
  disorderDialer(transport::StreamDialerPtr dialer, int64_t disorderPacketN);
  Result<transport::StreamConnPtr> DialStream(const Context& ctx,
                                              std::string_view address) override;

 private:
  transport::StreamDialerPtr dialer_;
  int64_t disorderPacketN_;
};

// Errors: "argument dialer must not be nil"; "disorder argument must be >= 0, got %d".
Result<transport::StreamDialerPtr> NewStreamDialer(transport::StreamDialerPtr dialer,
                                                   int64_t disorderPacketN);

}  // namespace korvel::disorder
