#pragma once

#include <memory>

#include "transport/interfaces.h"

namespace korvel::transport {

// A stream whose Read and Write are served by another reader and writer (the
// ones of a transport that rewrites the byte stream), while closing, half-closing,
// addresses and deadlines still go to the stream underneath. It offers both
// direct transfers of Copy so that its reader's and writer's own ones are used.
class duplexConnAdaptor final : public StreamConn, public WriterTo, public ReaderFrom {
 public:
  duplexConnAdaptor(StreamConnPtr conn, std::shared_ptr<Reader> r, std::shared_ptr<Writer> w);

  IoResult Read(Bytes buf) override { return r_->Read(buf); }
  IoResult Write(ConstBytes buf) override { return w_->Write(buf); }
  // Everything from the reader into `dst`, by the reader's own WriteTo if it has one.
  IoResult WriteTo(Writer& dst) override;
  // Everything from `src` into the writer, by the writer's own ReadFrom if it has one.
  IoResult ReadFrom(Reader& src) override;

  Error Close() override { return conn_->Close(); }
  Error CloseRead() override { return conn_->CloseRead(); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  NetAddress LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddress RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  // The wrapped stream, never an adaptor itself.
  const StreamConnPtr& Wrapped() const { return conn_; }

 private:
  StreamConnPtr conn_;
  std::shared_ptr<Reader> r_;
  std::shared_ptr<Writer> w_;
};

// Returns `conn` with its Read served by `reader` and its Write by `writer`.
// When `conn` is itself an adaptor, the stream inside it is wrapped instead, so
// adaptors never nest.
StreamConnPtr WrapConn(StreamConnPtr conn, std::shared_ptr<Reader> reader,
                       std::shared_ptr<Writer> writer);

}  // namespace korvel::transport
