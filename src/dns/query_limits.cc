/*
 * Bounds a query in time and lets the end of its context interrupt blocked connection calls by
 * moving the connection's deadline to now.
 */
#include "dns/query_limits.h"

#include <algorithm>

namespace korvel::dns {

std::pair<Context, CancelFunc> withQueryLimit(const Context& ctx, Duration limit) {
  // The caller's deadline wins even when it is later than `limit`: 60 s stays 60 s.
  if (ctx.Deadline()) return WithCancel(ctx);
  return WithTimeout(ctx, limit);
}

ConnContextBinding::ConnContextBinding(const Context& ctx, transport::Conn& conn)
    : ctx_(ctx), conn_(conn) {
  if (auto deadline = ctx.Deadline()) (void)conn.SetDeadline(*deadline);
  on_done_ = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    ended_ = true;
    (void)conn_.SetDeadline(Clock::now());
  });
}

void ConnContextBinding::SetReadDeadline(TimePoint t) {
  std::lock_guard lock(mu_);
  // A later deadline set here would undo the wake-up made when the context ended.
  if (ended_) return;
  if (auto deadline = ctx_.Deadline()) {
    t = std::min(t, *deadline);
  } else if (t == TimePoint::max()) {
    t = kNoDeadline;
  }
  (void)conn_.SetReadDeadline(t);
}

Error ConnContextBinding::Explain(const Error& err) const {
  Error ctx_err = ctx_.Err();
  if (ctx_err && ctx_err.Is(kContextCanceled)) return ctx_err;
  return err;
}

}  // namespace korvel::dns
