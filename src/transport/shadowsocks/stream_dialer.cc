#include "transport/shadowsocks/stream_dialer.h"

#include "base/timer.h"
#include "transport/shadowsocks/stream_reader.h"
#include "transport/shadowsocks/stream_writer.h"
#include "transport/socks5/address.h"
#include "transport/wrap_conn.h"

namespace korvel::shadowsocks {
namespace {

// Passes everything to the server connection, but sends what the writer still
// holds back for the delayed flush before a half-close: otherwise a caller that
// half-closes within the wait would leave the server without the destination
// address, and the server would drop the stream.
class FlushBeforeCloseWrite final : public transport::StreamConn {
 public:
  FlushBeforeCloseWrite(transport::StreamConnPtr conn, std::shared_ptr<shadowsocks::Writer> writer)
      : conn_(std::move(conn)), writer_(std::move(writer)) {}

  IoResult Read(Bytes buf) override { return conn_->Read(buf); }
  IoResult Write(ConstBytes buf) override { return conn_->Write(buf); }
  Error Close() override { return conn_->Close(); }
  Error CloseRead() override { return conn_->CloseRead(); }
  Error CloseWrite() override {
    Error flush_err = writer_->Flush();
    Error err = conn_->CloseWrite();
    return flush_err ? flush_err : err;
  }
  transport::NetAddress LocalAddr() const override { return conn_->LocalAddr(); }
  transport::NetAddress RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  transport::StreamConnPtr conn_;
  std::shared_ptr<shadowsocks::Writer> writer_;
};

}  // namespace

StreamDialer::StreamDialer(transport::StreamEndpointPtr endpoint, EncryptionKeyPtr key)
    : endpoint_(std::move(endpoint)), key_(std::move(key)) {}

Result<std::shared_ptr<StreamDialer>> NewStreamDialer(transport::StreamEndpointPtr endpoint,
                                                      EncryptionKeyPtr key) {
  if (!endpoint) return Error::New("argument endpoint must not be nil");
  if (!key) return Error::New("argument key must not be nil");
  return std::make_shared<StreamDialer>(std::move(endpoint), std::move(key));
}

Result<transport::StreamConnPtr> StreamDialer::DialStream(const Context& ctx,
                                                          std::string_view address) {
  socks5::EncodedAddress target;
  if (socks5::EncodeAddress(address, target)) return Error::New("failed to parse target address");

  Result<transport::StreamConnPtr> conn = endpoint_->ConnectStream(ctx);
  if (!conn) return conn.error();

  auto writer = std::make_shared<Writer>(*conn, key_);
  if (salt_generator_) writer->SetSaltGenerator(salt_generator_);
  if (writer->LazyWrite(target.View()).err) {
    (*conn)->Close();
    return Error::New("failed to write target address");
  }
  // Fires once whatever happens to the stream; a flush on a closed connection
  // just fails, and nobody waits for its result.
  AfterFunc(client_data_wait_, [writer] { writer->Flush(); });

  auto reader = NewReader(*conn, key_);
  auto guarded = std::make_shared<FlushBeforeCloseWrite>(std::move(*conn), writer);
  return transport::WrapConn(std::move(guarded), std::move(reader), std::move(writer));
}

}  // namespace korvel::shadowsocks
