#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/interfaces.h"
#include "transport/tls/client_config.h"
#include "transport/websocket/handshake.h"

namespace korvel::websocket {

// Per-endpoint settings.
struct Options {
  // TLS settings for "wss" URLs (the server name is the URL's host).
  std::vector<tls::ClientOption> tlsConfig;
  // Header fields of the opening handshake; initially just "User-Agent".
  HeaderList headers;
};

using Option = std::function<void(Options&)>;

// Sets (or replaces) one header field of the opening handshake.
Option WithHeader(std::string name, std::string value);
Option WithTLSConfig(std::vector<tls::ClientOption> options);

// "Varnick (<os>; <architecture>; <compiler and version>)" for this build.
std::string UserAgent();

// Each call opens a new WebSocket connection over a new stream of the endpoint.
using StreamEndpointFunc = std::function<Result<transport::StreamConnPtr>(const Context&)>;
using PacketEndpointFunc = std::function<Result<transport::ConnPtr>(const Context&)>;

// The stream form: the connection is a byte stream carried in binary messages.
// Fails with "url is invalid: ..." when `url` does not parse.
Result<StreamEndpointFunc> NewStreamEndpoint(std::string_view url,
                                             transport::StreamEndpointPtr endpoint,
                                             std::vector<Option> options = {});
// The packet form: one datagram per binary message.
Result<PacketEndpointFunc> NewPacketEndpoint(std::string_view url,
                                             transport::StreamEndpointPtr endpoint,
                                             std::vector<Option> options = {});

// The path as it goes into a URL ("/a b" → "/a%20b"), with a leading "/".
std::string EscapePath(std::string_view path);

}  // namespace korvel::websocket
