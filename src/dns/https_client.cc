#include "dns/https_client.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/channel.h"
#include "dns/http1_conn.h"
#include "dns/http2_conn.h"
#include "transport/tls/stream_conn.h"

namespace korvel::dns {
namespace {

constexpr size_t kMaxIdleHTTP1 = 4;

}  // namespace

// The kept connections. Responses of HTTP/1.1 requests hand their connection
// back here, possibly after the client is gone; then it is closed.
struct HTTPSClient::Shared {
  std::mutex mu;
  bool closed = false;
  ConnectionCounts made;
  std::vector<std::shared_ptr<H2Conn>> h2;
  std::vector<std::shared_ptr<H1Conn>> idle_h1;
  std::shared_ptr<Event> connecting;  // fired when the connection being made is ready

  void Release(std::shared_ptr<H1Conn> conn, bool reusable) {
    {
      std::lock_guard lock(mu);
      if (reusable && !closed && idle_h1.size() < kMaxIdleHTTP1) {
        idle_h1.push_back(std::move(conn));
        return;
      }
    }
    conn->Close();
  }

  H1Conn::ReleaseFunc Releaser(const std::shared_ptr<Shared>& self) {
    return [weak = std::weak_ptr<Shared>(self)](std::shared_ptr<H1Conn> conn, bool reusable) {
      if (auto shared = weak.lock()) {
        shared->Release(std::move(conn), reusable);
      } else {
        conn->Close();
      }
    };
  }
};

HTTPSClient::HTTPSClient(DialFunc dial, std::string server_name)
    : dial_(std::move(dial)),
      server_name_(std::move(server_name)),
      shared_(std::make_shared<Shared>()) {}

HTTPSClient::~HTTPSClient() {
  std::vector<std::shared_ptr<H2Conn>> h2;
  std::vector<std::shared_ptr<H1Conn>> h1;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    h2.swap(shared_->h2);
    h1.swap(shared_->idle_h1);
  }
  for (auto& c : h2) c->Close();
  for (auto& c : h1) c->Close();
}

HTTPSClient::ConnectionCounts HTTPSClient::ConnectionsMade() const {
  std::lock_guard lock(shared_->mu);
  return shared_->made;
}

// Marks a connection being made, for Post to wait on, until it is ready (or failed).
class HTTPSClient::ConnectingMark {
 public:
  // Sets the mark unless someone else's stands; `held` is the shared lock.
  ConnectingMark(const std::shared_ptr<Shared>& shared,
                 [[maybe_unused]] const std::lock_guard<std::mutex>& held)
      : shared_(shared) {
    claim();
  }
  explicit ConnectingMark(const std::shared_ptr<Shared>& shared) : shared_(shared) {
    std::lock_guard lock(shared_->mu);
    claim();
  }
  ConnectingMark(ConnectingMark&&) = default;
  ~ConnectingMark() { Done(); }
  void Done() {
    if (!mark_) return;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->connecting == mark_) shared_->connecting.reset();
    }
    mark_->Fire();
    mark_.reset();
  }

 private:
  void claim() {
    if (shared_->connecting) return;  // someone else's mark stands
    mark_ = std::make_shared<Event>();
    shared_->connecting = mark_;
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Event> mark_;
};

Result<HTTPResponsePtr> HTTPSClient::Post(const Context& ctx, const HTTPRequest& request) {
  std::shared_ptr<H2Conn> h2;
  std::shared_ptr<H1Conn> h1;
  std::optional<ConnectingMark> mark;
  for (bool waited = false;;) {
    std::shared_ptr<Event> connecting;
    {
      std::lock_guard lock(shared_->mu);
      auto& kept = shared_->h2;
      kept.erase(std::remove_if(kept.begin(), kept.end(), [](auto& c) { return !c->Usable(); }),
                 kept.end());
      if (!kept.empty()) {
        h2 = kept.front();
      } else if (!shared_->idle_h1.empty()) {
        h1 = std::move(shared_->idle_h1.back());
        shared_->idle_h1.pop_back();
      } else if (!waited && shared_->connecting) {
        connecting = shared_->connecting;
      } else {
        // Marked under the same hold that found no connection: a query that
        // starts a moment later waits for this one's instead of dialling too.
        mark.emplace(shared_, lock);
      }
    }
    // Queries that start together (a dial looks up AAAA and A at once) wait for
    // the connection already being made: over HTTP/2 it carries them all.
    if (!connecting) break;
    if (Error err = connecting->Wait(ctx)) return err;
    waited = true;
  }
  if (!h2 && !h1) return postOnNewConnection(ctx, request, std::move(*mark));
  Result<HTTPResponsePtr> response =
      h2 ? h2->RoundTrip(ctx, request) : h1->RoundTrip(ctx, request, shared_->Releaser(shared_));
  if (response || ctx.Done() || response.error().Is(kHeaderTimeout)) return response;
  // The server may have closed a kept connection meanwhile (an idle HTTP/1.1
  // connection is only found closed when used). A DNS query can be repeated
  // safely: once more on a new connection.
  return postOnNewConnection(ctx, request, ConnectingMark(shared_));
}

Result<HTTPResponsePtr> HTTPSClient::postOnNewConnection(const Context& ctx,
                                                         const HTTPRequest& request,
                                                         ConnectingMark mark) {
  Result<transport::StreamConnPtr> conn = dial_(ctx);
  if (!conn) return conn.error();
  auto [handshake_ctx, cancel] = WithTimeout(ctx, kTLSHandshakeTimeout);
  Result<std::shared_ptr<tls::streamConn>> secured = tls::WrapConn(
      handshake_ctx, std::move(*conn), server_name_, {tls::WithALPN({"h2", "http/1.1"})});
  if (!secured) return secured.error();
  std::shared_ptr<tls::streamConn> tls_conn = std::move(*secured);
  const bool http2 = tls_conn->NegotiatedProtocol() == "h2";
  {
    std::lock_guard lock(shared_->mu);
    ++(http2 ? shared_->made.HTTP2 : shared_->made.HTTP1);
  }
  if (!http2) {
    mark.Done();  // this connection serves only this request
    auto h1 = std::make_shared<H1Conn>(std::move(tls_conn));
    return h1->RoundTrip(ctx, request, shared_->Releaser(shared_));
  }
  Result<std::shared_ptr<H2Conn>> h2 = H2Conn::Start(std::move(tls_conn));
  if (!h2) return h2.error();
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->closed) shared_->h2.push_back(*h2);
  }
  mark.Done();
  return (*h2)->RoundTrip(ctx, request);
}

}  // namespace korvel::dns
