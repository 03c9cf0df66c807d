/*
 * Sends one DNS query over a fresh stream connection and reads one answer, each preceded by a
 * two-byte big-endian length. Query sets the time limit, connects and closes; queryStream does the
 * exchange in between. Each failure is wrapped in the error kind of its stage, from dialing to a
 * bad response.
 */
#include "dns/tcp_resolver.h"

#include <string>
#include <vector>

#include "dns/check_response.h"
#include "dns/ensure_port.h"
#include "dns/errors.h"
#include "dns/query_limits.h"

namespace korvel::dns {
namespace {

// The query buffer: the length field and room for a typical answer, which then
// needs no second allocation.
constexpr size_t kLengthFieldSize = 2;
constexpr size_t kStreamBufferSize = kLengthFieldSize + 512;
constexpr size_t kMaxStreamMessage = 65535;

Result<Message> queryStream(const Context& ctx, transport::StreamConn& conn, const Question& q) {
  ConnContextBinding binding(ctx, conn);
  std::vector<uint8_t> buf;
  buf.reserve(kStreamBufferSize);
  // Reserves the length field in front; appendRequest writes after it, and the value is filled in
  // once the size is known.
  buf.resize(kLengthFieldSize);
  Result<uint16_t> id = NewQueryID();
  if (!id) return nestedError(kErrBadRequest, Wrapf(id.error(), "append request failed"));
  if (Error err = appendRequest(*id, buf, q)) {
    return nestedError(kErrBadRequest, Wrapf(err, "append request failed"));
  }
  if (buf.size() > kMaxStreamMessage) {
    return nestedError(kErrBadRequest, Errorf("message too large: {} bytes", buf.size()));
  }
  // The field does not count itself: a query for "example.com" fills 42 bytes, so the length is
  // 40, sent as 0x00 0x28.
  size_t length = buf.size() - kLengthFieldSize;
  buf[0] = static_cast<uint8_t>(length >> 8);
  buf[1] = static_cast<uint8_t>(length);
  if (IoResult w = WriteAll(conn, buf); w.err) {
    return nestedError(kErrSend, binding.Explain(w.err));
  }

  uint8_t field[kLengthFieldSize];
  if (IoResult r = ReadFull(conn, field); r.err) {
    return nestedError(kErrReceive, Wrapf(binding.Explain(r.err), "read message length failed"));
  }
  // The high byte comes first: 0x01 0x2C gives 300. Two bytes cannot exceed 65535, which bounds
  // this allocation.
  buf.resize(static_cast<size_t>(field[0]) << 8 | field[1]);
  if (IoResult r = ReadFull(conn, buf); r.err) {
    return nestedError(kErrReceive, Wrapf(binding.Explain(r.err), "read message failed"));
  }
  Result<Message> msg = UnpackMessage(buf);
  if (!msg) return nestedError(kErrBadResponse, Wrapf(msg.error(), "response failed to unpack"));
  if (Error err = checkResponse(*id, q, msg->header, msg->Questions)) {
    return nestedError(kErrBadResponse, err);
  }
  return msg;
}

}  // namespace

Result<Message> streamResolver::Query(const Context& ctx, const Question& q) {
  // The limit starts before dialing, so connecting and the exchange share the same 10 s.
  auto [query_ctx, cancel] = withQueryLimit(ctx, kStreamQueryTimeout);
  Result<transport::StreamConnPtr> conn = NewConn(query_ctx);
  if (!conn) return nestedError(kErrDial, conn.error());
  // The context binding lives inside this call and is gone before the connection is closed and
  // destroyed.
  Result<Message> result = queryStream(query_ctx, **conn, q);
  (void)(*conn)->Close();
  return result;
}

ResolverPtr NewTCPResolver(transport::StreamDialerPtr dialer, std::string_view server_address) {
  return std::make_shared<streamResolver>(
      [dialer = std::move(dialer), address = ensurePort(server_address, "53")](const Context& ctx) {
        return dialer->DialStream(ctx, address);
      });
}

}  // namespace korvel::dns
