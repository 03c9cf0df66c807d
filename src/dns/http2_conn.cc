/*
 * Multiplexes DNS requests over one HTTP/2 connection, with nghttp2 keeping the protocol state.
 * Callers submit a request in RoundTrip and wait on the stream's events, while a reader task feeds
 * incoming bytes to the session, whose callbacks fill the H2Stream and fire those events. Once the
 * reader runs, mu_ guards the session, streams_ and failed_. nghttp2 only queues output until
 * flush collects and writes it, so a submit needs a flush afterwards. The first failure is kept in
 * failed_ and ends the open streams.
 */
#include "dns/http2_conn.h"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/task.h"

namespace korvel::dns {

const Error kHeaderTimeout = Error::New("timeout awaiting response headers");

// The state of one request, shared by the waiting caller and the session's
// callbacks (which run with H2Conn::mu_ held).
struct H2Stream {
  int32_t id = 0;
  std::vector<uint8_t> request_body;
  size_t sent = 0;
  int status = 0;
  std::vector<uint8_t> body;
  Error err;  // why the stream ended badly
  bool closed = false;
  Event header;  // a final (non-1xx) header arrived, or the stream ended
  Event done;    // the stream ended
};

namespace {

H2Stream* streamOf(nghttp2_session* session, int32_t id) {
  return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

// The entry points into the caller's strings. Without a NO_COPY flag nghttp2 copies them on
// submit, so they need to live just that long.
nghttp2_nv header(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

ssize_t readRequestBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                        uint32_t* data_flags, nghttp2_data_source* source, void*) {
  // nghttp2 calls this from flush, with mu_ held, and offers room for length bytes at a time. If
  // that is 16384, a 40000-byte body goes out as 16384, 16384 and 7232 bytes, and the last call
  // sets EOF.
  auto* stream = static_cast<H2Stream*>(source->ptr);
  size_t n = std::min(length, stream->request_body.size() - stream->sent);
  std::memcpy(buf, stream->request_body.data() + stream->sent, n);
  stream->sent += n;
  if (stream->sent == stream->request_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace

// The session's callbacks, with access to H2Conn.
struct H2Callbacks {
  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* stream = streamOf(session, frame->hd.stream_id);
    if (stream == nullptr ||
        std::string_view(reinterpret_cast<const char*>(name), namelen) != ":status") {
      return 0;
    }
    int status = 0;
    for (size_t i = 0; i < valuelen; ++i) {
      // This code makes nghttp2 reset the stream alone; the connection and its other streams go
      // on.
      if (value[i] < '0' || value[i] > '9') return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      status = status * 10 + (value[i] - '0');
    }
    stream->status = status;
    return 0;
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    auto* conn = static_cast<H2Conn*>(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) conn->goaway_ = true;
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* stream = streamOf(session, frame->hd.stream_id);
    // A 103 sets the status but leaves the caller waiting; the 200 after it fires the event.
    if (stream != nullptr && stream->status >= 200) stream->header.Fire();
    return 0;
  }

  static int onData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void*) {
    H2Stream* stream = streamOf(session, id);
    // Data can still arrive after the reset below was queued; it is dropped.
    if (stream == nullptr || stream->err) return 0;
    if (stream->body.size() + len > kMaxResponseBody) {
      stream->err = Errorf("response body larger than {} bytes", kMaxResponseBody);
      // The reset is only queued here; the reader's flush sends it once this callback has returned
      // and mu_ is free.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    stream->body.insert(stream->body.end(), data, data + len);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user_data) {
    auto* conn = static_cast<H2Conn*>(user_data);
    auto it = conn->streams_.find(id);
    if (it == conn->streams_.end()) return 0;
    H2Stream& stream = *it->second;
    if (!stream.err && error_code != NGHTTP2_NO_ERROR) {
      stream.err = Errorf("stream error: {}", nghttp2_http2_strerror(error_code));
    }
    if (!stream.err && stream.status < 200) stream.err = kUnexpectedEOF;
    stream.closed = true;
    stream.header.Fire();
    stream.done.Fire();
    // The map may hold the last reference, so `stream` must not be used after the erase.
    conn->streams_.erase(it);
    return 0;
  }
};

// The response of one stream; its body arrives on the connection's reader task.
class H2Response final : public HTTPResponse {
 public:
  H2Response(std::shared_ptr<H2Conn> conn, std::shared_ptr<H2Stream> stream)
      : conn_(std::move(conn)), stream_(std::move(stream)) {}
  ~H2Response() override {
    // An abandoned response is cancelled, so that the server stops sending a body nobody will
    // read. resetStream ignores a stream that has already ended.
    if (!read_) conn_->resetStream(stream_->id);
  }
  int Status() const override { return stream_->status; }

  Result<std::vector<uint8_t>> ReadBody(const Context& ctx) override {
    read_ = true;
    if (Error err = stream_->done.Wait(ctx)) {
      conn_->resetStream(stream_->id);
      return err;
    }
    // done fires with mu_ held, so taking the lock waits for the firing task to let go before the
    // body is moved out.
    std::lock_guard lock(conn_->mu_);
    if (stream_->err) return stream_->err;
    return std::move(stream_->body);
  }

 private:
  std::shared_ptr<H2Conn> conn_;
  std::shared_ptr<H2Stream> stream_;
  bool read_ = false;
};

H2Conn::H2Conn(transport::StreamConnPtr conn) : conn_(std::move(conn)) {}

H2Conn::~H2Conn() {
  Close();
  if (session_ != nullptr) nghttp2_session_del(session_);
}

Result<std::shared_ptr<H2Conn>> H2Conn::Start(transport::StreamConnPtr conn) {
  std::shared_ptr<H2Conn> h2(new H2Conn(std::move(conn)));
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return Error::New("out of memory");
  nghttp2_session_callbacks_set_on_header_callback(callbacks, H2Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, H2Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, H2Callbacks::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, H2Callbacks::onStreamClose);
  // The session gets a raw pointer back to its owner, which deletes it in the destructor. The
  // callbacks object is copied and can go at once.
  int rv = nghttp2_session_client_new(&h2->session_, callbacks, h2.get());
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return Errorf("http2: {}", nghttp2_strerror(rv));
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                       {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  nghttp2_submit_settings(h2->session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  h2->flush();
  {
    std::lock_guard lock(h2->mu_);
    if (h2->failed_) return h2->failed_;
  }
  // The reader task owns a reference, so the destructor can't run during readLoop. Closing the
  // connection is what ends the loop and lets that reference go.
  Go([h2] { h2->readLoop(); });
  return h2;
}

bool H2Conn::Usable() const {
  std::lock_guard lock(mu_);
  return !failed_ && !goaway_ && nghttp2_session_check_request_allowed(session_) != 0;
}

void H2Conn::Close() {
  if (closed_.exchange(true)) return;
  (void)conn_->Close();
}

Result<HTTPResponsePtr> H2Conn::RoundTrip(const Context& ctx, const HTTPRequest& request) {
  auto stream = std::make_shared<H2Stream>();
  stream->request_body = request.Body;
  const std::string content_length = std::to_string(request.Body.size());
  const std::string names[] = {":method", ":scheme",      ":authority",    ":path",
                               "accept",  "content-type", "content-length"};
  const std::string values[] = {"POST",
                                "https",
                                request.Authority,
                                request.Path,
                                "application/dns-message",
                                "application/dns-message",
                                content_length};
  std::vector<nghttp2_nv> headers;
  for (size_t i = 0; i < std::size(names); ++i) headers.push_back(header(names[i], values[i]));
  nghttp2_data_provider body{};
  body.source.ptr = stream.get();
  body.read_callback = readRequestBody;
  {
    std::lock_guard lock(mu_);
    if (failed_) return failed_;
    int32_t id = nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &body,
                                        stream.get());
    if (id < 0) return Errorf("http2: {}", nghttp2_strerror(id));
    stream->id = id;
    // streams_ keeps the stream alive for the raw pointers given to nghttp2, even if the caller
    // gives up. It is added under the same lock as the submit, so no callback can miss it.
    streams_[id] = stream;
  }
  flush();

  auto [header_ctx, cancel] = WithTimeout(ctx, kResponseHeaderTimeout);
  // header also fires when the stream ends, so waking up doesn't prove there is a response; the
  // status is checked under the lock below.
  if (Error err = stream->header.Wait(header_ctx)) {
    resetStream(stream->id);
    return ctx.Err() ? ctx.Err() : kHeaderTimeout;
  }
  std::lock_guard lock(mu_);
  if (stream->status < 200) return stream->err ? stream->err : kUnexpectedEOF;
  return HTTPResponsePtr(new H2Response(shared_from_this(), std::move(stream)));
}

void H2Conn::resetStream(int32_t id) {
  {
    std::lock_guard lock(mu_);
    if (failed_ || streams_.find(id) == streams_.end()) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  // flush takes write_mu_ and then mu_, so calling it with mu_ held would reverse that order and
  // could deadlock.
  flush();
}

void H2Conn::flush() {
  // write_mu_ spans collecting and writing, so frames reach the wire in the order nghttp2 produced
  // them. mu_ is let go before the write, so a slow peer doesn't keep the reader from the session.
  std::lock_guard write_lock(write_mu_);
  std::vector<uint8_t> out;
  {
    std::lock_guard lock(mu_);
    if (failed_) return;
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        fail(Errorf("http2: {}", nghttp2_strerror(static_cast<int>(n))));
        return;
      }
      if (n == 0) break;
      // nghttp2 keeps data valid only until the next mem_send, so it is copied.
      out.insert(out.end(), data, data + n);
    }
  }
  if (out.empty()) return;
  if (IoResult w = WriteAll(*conn_, out); w.err) {
    std::lock_guard lock(mu_);
    fail(w.err);
  }
}

void H2Conn::readLoop() {
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    IoResult r = conn_->Read(buf);
    // Bytes are handed over before the error is looked at, since one read can bring both.
    if (r.n > 0) {
      std::lock_guard lock(mu_);
      ssize_t used = nghttp2_session_mem_recv(session_, buf.data(), r.n);
      if (used < 0) {
        fail(Errorf("http2: {}", nghttp2_strerror(static_cast<int>(used))));
        break;
      }
    }
    if (r.err) {
      std::lock_guard lock(mu_);
      fail(r.err.Is(kEndOfStream) ? Error::New("server closed the connection") : r.err);
      break;
    }
    flush();  // SETTINGS and PING acknowledgements, window updates
    std::lock_guard lock(mu_);
    if (failed_) break;
    // After GOAWAY the open streams may still finish; the connection ends once the last is gone.
    if (goaway_ && streams_.empty()) {
      fail(Error::New("server sent GOAWAY"));
      break;
    }
  }
  Close();
}

void H2Conn::fail(const Error& err) {
  // The first error is kept: closing the connection makes a pending read fail, and that later
  // error must not replace the cause.
  if (failed_) return;
  failed_ = err;
  for (auto& [id, stream] : streams_) {
    if (!stream->err) stream->err = err;
    stream->closed = true;
    stream->header.Fire();
    stream->done.Fire();
  }
  streams_.clear();
  // Wakes the reader when a write failed; the caller holds mu_, so no I/O waits on it.
  if (!closed_.exchange(true)) (void)conn_->Close();
}

}  // namespace korvel::dns
