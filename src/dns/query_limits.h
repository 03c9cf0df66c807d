#pragma once

#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "transport/interfaces.h"

namespace korvel::dns {

// Limits of UDP and TCP queries whose context has no deadline. The tunnel dials
// with a context that never ends, and without a limit of our own a lost answer
// or a stalled server would hold its connection for ever. The numbers follow
// common stub resolvers: a UDP query is sent once more after 2 s without an
// acceptable answer and gives up at 5 s; a TCP query (connection through the
// whole chain included) gives up at 10 s.
inline constexpr Duration kUDPResendAfter = std::chrono::seconds(2);
inline constexpr Duration kUDPQueryTimeout = std::chrono::seconds(5);
inline constexpr Duration kStreamQueryTimeout = std::chrono::seconds(10);

// `ctx` itself when it has a deadline, else a child of it that ends after `limit`.
std::pair<Context, CancelFunc> withQueryLimit(const Context& ctx, Duration limit);

// Ties a query's connection to the query's context: the context's deadline
// becomes the connection's, and the context's end (cancellation too) wakes a
// call blocked on the connection. Destroy it before the connection.
class ConnContextBinding {
 public:
  ConnContextBinding(const Context& ctx, transport::Conn& conn);

  // Moves the read deadline earlier than the context's (never later), unless the
  // context has already ended.
  void SetReadDeadline(TimePoint t);

  // The cause to report for a failed call: the context's error when it was
  // cancelled (the connection then only reports a passed deadline), else `err`.
  Error Explain(const Error& err) const;

 private:
  Context ctx_;
  transport::Conn& conn_;
  std::mutex mu_;
  bool ended_ = false;
  DoneRegistration on_done_;
};

}  // namespace korvel::dns
