#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/ip_address.h"
#include "transport/interfaces.h"

namespace korvel::transport {

// One answer of a resolution: addresses, or an error (then IPs is ignored).
struct HappyEyeballsResolution {
  std::vector<IpAddress> IPs;
  Error Err;
};

using HappyEyeballsResolutionQueue = BoundedQueue<HappyEyeballsResolution>;

// Starts resolving `host` and returns the queue its answers arrive on; the
// function closes the queue when it has nothing more to deliver.
using HappyEyeballsResolveFunc =
    std::function<std::shared_ptr<HappyEyeballsResolutionQueue>(const Context&, std::string_view)>;

// The outcome of one connection attempt.
struct DialResult {
  StreamConnPtr Conn;
  Error Err;
};

// Runs `fire` once after `delay` unless the returned function is called first.
using StartDelayFunc =
    std::function<std::function<void()>(Duration delay, std::function<void()> fire)>;

// A StreamDialer that races the addresses of a host name (RFC 8305): IPv6
// first, a 50 ms grace period for IPv6 answers when IPv4 ones come first,
// alternating families, a new attempt every 250 ms or as soon as the latest one
// ends; the first connection wins and late ones are closed.
class HappyEyeballsStreamDialer final : public StreamDialer {
 public:
  static constexpr Duration kResolutionDelay = std::chrono::milliseconds(50);
  static constexpr Duration kConnectionAttemptDelay = std::chrono::milliseconds(250);

  Result<StreamConnPtr> DialStream(const Context& ctx, std::string_view address) override;

  // Makes each attempt; when empty, a default TCPDialer.
  StreamDialerPtr Dialer;
  // Must be set whenever the dialer may be given a host name.
  HappyEyeballsResolveFunc Resolve;
  // Starts the 50 ms and 250 ms delays; when empty, real timers. Tests set it
  // to drive the delays themselves.
  StartDelayFunc StartDelay;
};

// One way of looking up a host's addresses, such as one address family.
using LookupIPFunc =
    std::function<Result<std::vector<IpAddress>>(const Context&, std::string_view host)>;

// A Resolve function that runs every lookup as a task of its own and delivers
// one resolution per lookup; the queue closes after the last one (at once
// when there are no lookups).
HappyEyeballsResolveFunc NewParallelHappyEyeballsResolveFunc(std::vector<LookupIPFunc> lookups);

}  // namespace korvel::transport
