/*
 * Counts writes down to a chosen one and brackets that one with a change of the socket's hop
 * limit: read the current value, set 1, write, put the old value back. The counter is plain state
 * without a lock, so calls to Write must not overlap.
 */
#include "transport/disorder/disorder_writer.h"

namespace korvel::disorder {

disorderWriter::disorderWriter(std::shared_ptr<Writer> conn, std::shared_ptr<TCPOptions> tcpOptions,
                               int64_t writesToDisorder)
    : conn_(std::move(conn)),
      tcpOptions_(std::move(tcpOptions)),
      writesToDisorder_(writesToDisorder) {}

IoResult disorderWriter::Write(ConstBytes p) {
  const bool chosen = writesToDisorder_ == 0;
  int hops = 0;
  if (chosen) {
    Result<int> current = tcpOptions_->HopLimit();
    // Returning before the write leaves the counter at 0, so the next call is the chosen one
    // again.
    if (!current) return {0, Wrapf(current.error(), "failed to get the hop limit")};
    hops = *current;
    if (Error err = tcpOptions_->SetHopLimit(1)) {
      return {0, Wrapf(err, "failed to set the hop limit to 1")};
    }
  }
  IoResult w = conn_->Write(p);
  // A failed write counts too. The countdown stops at -1 so that 0 is met only once: starting from
  // 1 it goes 1, 0, -1 and stays there.
  if (writesToDisorder_ >= 0) --writesToDisorder_;
  if (chosen) {
    Error err = tcpOptions_->SetHopLimit(hops);
    // The write's own error wins over a failed restore. When only the restore fails, w.n still
    // reports the bytes that were written.
    if (err && !w.err) return {w.n, Wrapf(err, "failed to set the hop limit {}", hops)};
  }
  return w;
}

std::shared_ptr<Writer> NewWriter(std::shared_ptr<Writer> conn,
                                  std::shared_ptr<TCPOptions> tcpOptions,
                                  int64_t writesToDisorder) {
  return std::make_shared<disorderWriter>(std::move(conn), std::move(tcpOptions), writesToDisorder);
}

}  // namespace korvel::disorder
