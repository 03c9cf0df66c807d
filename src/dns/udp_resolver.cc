#include "dns/udp_resolver.h"

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "dns/check_response.h"
#include "dns/ensure_port.h"
#include "dns/errors.h"
#include "dns/query_limits.h"
#include "transport/udp_conn.h"

namespace korvel::dns {
namespace {

// A datagram that did not fit the buffer: a reader of any kind (direct,
// Shadowsocks, SOCKS5) reports it and the next read goes on with the next one.
bool datagramTooLarge(const Error& err) {
  return err.Is(transport::kDatagramTruncated) || err.Is(kShortBuffer);
}

class UDPResolver final : public Resolver {
 public:
  UDPResolver(transport::PacketDialerPtr dialer, std::string address)
      : dialer_(std::move(dialer)), address_(std::move(address)) {}

  Result<Message> Query(const Context& ctx, const Question& q) override {
    auto [query_ctx, cancel] = withQueryLimit(ctx, kUDPQueryTimeout);
    Result<transport::ConnPtr> dialed = dialer_->DialPacket(query_ctx, address_);
    if (!dialed) return nestedError(kErrDial, dialed.error());
    transport::ConnPtr conn = std::move(*dialed);
    Result<Message> result = queryDatagram(query_ctx, *conn, q);
    (void)conn->Close();
    return result;
  }

 private:
  Result<Message> queryDatagram(const Context& ctx, transport::Conn& conn, const Question& q) {
    ConnContextBinding binding(ctx, conn);
    std::vector<uint8_t> buf;
    buf.reserve(kMaxUDPPayload);
    Result<uint16_t> id = NewQueryID();
    if (!id) return nestedError(kErrBadRequest, Wrapf(id.error(), "append request failed"));
    if (Error err = appendRequest(*id, buf, q)) {
      return nestedError(kErrBadRequest, Wrapf(err, "append request failed"));
    }
    const std::vector<uint8_t> request = buf;
    if (IoResult w = conn.Write(request); w.err) {
      return nestedError(kErrSend, binding.Explain(w.err));
    }

    // A second send only when the first wait ends before the query's deadline.
    const TimePoint resend_at = Clock::now() + kUDPResendAfter;
    const std::optional<TimePoint> deadline = ctx.Deadline();
    bool resent = deadline && *deadline <= resend_at;
    if (!resent) binding.SetReadDeadline(resend_at);
    Error rejected;
    buf.resize(kMaxUDPPayload);
    for (;;) {
      IoResult r = conn.Read(buf);
      if (r.err && !(r.err.Is(kEndOfStream) && r.n > 0)) {
        if (datagramTooLarge(r.err)) {
          rejected = Error::Join(rejected, r.err);
          continue;
        }
        if (r.err.Is(kTimeout) && !resent && !ctx.Done()) {
          // The first wait passed: the query or its answer may have been lost.
          resent = true;
          if (IoResult w = conn.Write(request); w.err) {
            return nestedError(kErrSend, binding.Explain(w.err));
          }
          binding.SetReadDeadline(kFarFuture);
          continue;
        }
        Error read_err = Wrapf(binding.Explain(r.err), "read message failed");
        return nestedError(kErrReceive, Error::Join(rejected, read_err));
      }
      Result<Message> msg = UnpackMessage(ConstBytes(buf.data(), r.n));
      if (!msg) {
        rejected = Error::Join(rejected, Wrapf(msg.error(), "response failed to unpack"));
        continue;
      }
      if (Error err = checkResponse(*id, q, msg->header, msg->Questions)) {
        rejected = Error::Join(rejected, err);
        continue;
      }
      return msg;
    }
  }

  // Later than any context deadline, so that SetReadDeadline falls back to it.
  static constexpr TimePoint kFarFuture = TimePoint::max();

  transport::PacketDialerPtr dialer_;
  std::string address_;
};

}  // namespace

ResolverPtr NewUDPResolver(transport::PacketDialerPtr dialer, std::string_view server_address) {
  return std::make_shared<UDPResolver>(std::move(dialer), ensurePort(server_address, "53"));
}

}  // namespace korvel::dns
