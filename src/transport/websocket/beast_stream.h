#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "transport/interfaces.h"

namespace korvel::websocket {

// Our StreamConn as a Beast synchronous stream (SyncReadStream and
// SyncWriteStream), so Beast's HTTP reader and writer run over any transport.
// The end of the stream is net::error::eof; any other failure is kept in
// LastError() and reported to Beast as a generic I/O error.
class BeastStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  explicit BeastStream(transport::StreamConn& conn) : conn_(conn) {}

  executor_type get_executor() { return io_.get_executor(); }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      IoResult r = conn_.Read(Bytes(static_cast<uint8_t*>(b.data()), b.size()));
      if (r.n > 0) return r.n;
      if (Is(r.err, kEndOfStream)) {
        ec = boost::asio::error::eof;
      } else if (r.err) {
        last_error_ = r.err;
        ec = boost::asio::error::fault;
      }
      return 0;
    }
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      IoResult r = WriteAll(conn_, ConstBytes(static_cast<const uint8_t*>(b.data()), b.size()));
      total += r.n;
      if (r.err) {
        last_error_ = r.err;
        ec = boost::asio::error::fault;
        return total;
      }
    }
    return total;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The transport's own error behind the last failure, if there was one.
  const Error& LastError() const { return last_error_; }

 private:
  transport::StreamConn& conn_;
  boost::asio::io_context io_;  // never run: Beast's synchronous calls only ask for it
  Error last_error_;
};

}  // namespace korvel::websocket
