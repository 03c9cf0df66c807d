#pragma once

#include <functional>
#include <memory>

#include "base/result.h"
#include "transport/tcp_conn.h"

namespace korvel::disorder {

// The socket options of a TCP connection that a stream strategy may change.
class TCPOptions {
 public:
  virtual ~TCPOptions() = default;
  // The unicast hop limit of the packets the connection sends.
  virtual Result<int> HopLimit() = 0;
  virtual Error SetHopLimit(int hops) = 0;
};

// Reading and writing one socket's hop-limit option, bound when made.
struct hopLimitOption {
  std::function<Result<int>()> hopLimit;
  std::function<Error(int)> setHopLimit;
};

// Chooses the option from the text form of the connection's local address: IP_TTL
// for IPv4 (an IPv4-mapped address included, see platform/hop_limit.h), else
// IPV6_UNICAST_HOPS. An address that does not read as IP and port is an error.
Result<hopLimitOption> newHopLimit(std::shared_ptr<transport::TCPConn> conn);

Result<std::shared_ptr<TCPOptions>> NewTCPOptions(std::shared_ptr<transport::TCPConn> conn);

}  // namespace korvel::disorder
