#pragma once

#include <functional>
#include <string_view>

#include "dns/resolver.h"
#include "transport/interfaces.h"

namespace korvel::dns {

// Connects to the DNS server for one query.
using NewConnFunc = std::function<Result<transport::StreamConnPtr>(const Context&)>;

// DNS over a stream (RFC 1035 section 4.2.2 framing): one query and one answer
// per connection, the connection made by `NewConn`.
class streamResolver final : public Resolver {
 public:
  explicit streamResolver(NewConnFunc new_conn) : NewConn(std::move(new_conn)) {}
  Result<Message> Query(const Context& ctx, const Question& q) override;

  NewConnFunc NewConn;
};

// Plain DNS over TCP to `server_address` (port 53 when it has none) through
// `dialer`. Without a deadline in the context a query is limited as
// query_limits.h says.
ResolverPtr NewTCPResolver(transport::StreamDialerPtr dialer, std::string_view server_address);

}  // namespace korvel::dns
