/*
 * Builds connections whose outgoing bytes pass through a record-splitting writer while reads go to
 * the original connection. A signed split length becomes a function from payload length to split
 * position, which the writer calls once it has a valid header. The outer connection shares that
 * writer with the wrapped one, because it has to send held header bytes before it ends the stream.
 * The dialer applies this wrapping after each successful dial, so every connection has its own
 * split state.
 */
#include "transport/tlsfrag/stream_dialer.h"

#include "transport/func_dialer.h"
#include "transport/tlsfrag/writer.h"
#include "transport/wrap_conn.h"

namespace korvel::tlsfrag {
namespace {

// The connection WrapConn makes, plus one duty: a stream that ends while fewer
// than 5 header bytes are held sends them first, rather than dropping bytes its
// writes reported as taken.
class fixedLenConn final : public transport::StreamConn, public WriterTo, public ReaderFrom {
 public:
  fixedLenConn(transport::StreamConnPtr wrapped, std::shared_ptr<recordLenFragWriter> writer)
      : wrapped_(std::move(wrapped)), writer_(std::move(writer)) {}

  IoResult Read(Bytes buf) override { return wrapped_->Read(buf); }
  IoResult Write(ConstBytes buf) override { return wrapped_->Write(buf); }
  IoResult WriteTo(Writer& dst) override { return asWriterTo().WriteTo(dst); }
  IoResult ReadFrom(Reader& src) override { return asReaderFrom().ReadFrom(src); }

  Error CloseWrite() override {
    // A failed flush returns here and the half-close is not attempted, whereas Close goes on to
    // close the connection.
    if (Error err = writer_->FlushHeldHeader()) return err;
    return wrapped_->CloseWrite();
  }
  Error Close() override {
    // Closing releases the connection whatever the flush gave.
    Error flushed = writer_->FlushHeldHeader();
    Error closed = wrapped_->Close();
    // The close error wins; a flush error is reported when the close itself succeeded.
    return closed ? closed : flushed;
  }
  Error CloseRead() override { return wrapped_->CloseRead(); }
  transport::NetAddress LocalAddr() const override { return wrapped_->LocalAddr(); }
  transport::NetAddress RemoteAddr() const override { return wrapped_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return wrapped_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return wrapped_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return wrapped_->SetWriteDeadline(t); }

 private:
  // WrapConn's adaptor offers both direct transfers.
  WriterTo& asWriterTo() { return dynamic_cast<WriterTo&>(*wrapped_); }
  // A cast to a reference throws std::bad_cast on a mismatch, so the wrapped object must implement
  // the interface.
  ReaderFrom& asReaderFrom() { return dynamic_cast<ReaderFrom&>(*wrapped_); }

  transport::StreamConnPtr wrapped_;
  std::shared_ptr<recordLenFragWriter> writer_;
};

}  // namespace

Result<transport::StreamConnPtr> WrapConnFixedLen(transport::StreamConnPtr conn, int64_t splitLen) {
  RecordLenFragFunc frag;
  if (splitLen > 0) {
    // The writer accepts positions from 1 to payload length minus 1, so a splitLen of 5 leaves a
    // 5-byte payload unsplit.
    frag = [splitLen](uint16_t) { return splitLen; };
  } else {
    // With splitLen -1 and a 3-byte payload the position is 2, leaving one byte for the second
    // record. A result of zero or less makes the writer pass the record through.
    frag = [splitLen](uint16_t payloadLen) { return int64_t{payloadLen} + splitLen; };
  }
  // A null conn is refused by this call, before WrapConn is given it.
  Result<std::shared_ptr<recordLenFragWriter>> writer = NewRecordLenFuncWriter(conn, frag);
  if (!writer) return writer.error();
  transport::StreamConnPtr wrapped = transport::WrapConn(conn, conn, *writer);
  return transport::StreamConnPtr(
      std::make_shared<fixedLenConn>(std::move(wrapped), std::move(*writer)));
}

Result<transport::StreamDialerPtr> NewFixedLenStreamDialer(transport::StreamDialerPtr base,
                                                           int64_t splitLen) {
  if (!base) return Error::New("base dialer must not be nil");
  // Tested after the null check, so a null base is an error even with splitLen 0.
  if (splitLen == 0) return base;
  return transport::StreamDialerPtr(std::make_shared<transport::FuncStreamDialer>(
      [base, splitLen](const Context& ctx,
                       std::string_view address) -> Result<transport::StreamConnPtr> {
        Result<transport::StreamConnPtr> conn = base->DialStream(ctx, address);
        if (!conn) return conn.error();
        Result<transport::StreamConnPtr> wrapped = WrapConnFixedLen(*conn, splitLen);
        // WrapConnFixedLen does not close the connection when it fails, so it is closed here.
        if (!wrapped) (*conn)->Close();
        return wrapped;
      }));
}

}  // namespace korvel::tlsfrag
