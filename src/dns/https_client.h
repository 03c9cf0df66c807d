#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dns/http_exchange.h"
#include "transport/interfaces.h"

namespace korvel::dns {

class H1Conn;
class H2Conn;

// How long the TLS handshake of a new connection may take.
inline constexpr Duration kTLSHandshakeTimeout = std::chrono::seconds(10);

// An HTTPS client for one server whose connections all come from `dial` (a
// stream dialer of ours, so they may run through a proxy chain). It offers
// HTTP/2 by ALPN and speaks HTTP/1.1 when the server does not take it, checks
// the certificate for `server_name` against the system's roots, and keeps
// connections for later requests: one HTTP/2 connection carries any number of
// requests at once; idle HTTP/1.1 connections wait in a small pool. Safe for
// concurrent use; destroying it closes every connection it keeps.
class HTTPSClient {
 public:
  using DialFunc = std::function<Result<transport::StreamConnPtr>(const Context&)>;

  HTTPSClient(DialFunc dial, std::string server_name);
  ~HTTPSClient();
  HTTPSClient(const HTTPSClient&) = delete;
  HTTPSClient& operator=(const HTTPSClient&) = delete;

  // Sends the request on a kept connection, or a new one, and returns once the
  // response header has arrived.
  Result<HTTPResponsePtr> Post(const Context& ctx, const HTTPRequest& request);

  // How many connections (TLS handshakes) have been made so far, by protocol.
  struct ConnectionCounts {
    size_t HTTP2 = 0;
    size_t HTTP1 = 0;
  };
  ConnectionCounts ConnectionsMade() const;

 private:
  struct Shared;
  class ConnectingMark;
  Result<HTTPResponsePtr> postOnNewConnection(const Context& ctx, const HTTPRequest& request,
                                              ConnectingMark mark);

  DialFunc dial_;
  std::string server_name_;
  std::shared_ptr<Shared> shared_;  // outlives the client while responses hold it
};

}  // namespace korvel::dns
