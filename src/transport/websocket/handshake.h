#pragma once

#include <string>
#include <utility>
#include <vector>

#include "transport/interfaces.h"

namespace korvel::websocket {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The opening handshake of RFC 6455 as a client, over `conn`: a GET of `target`
// for `host` with `headers` added, and a check of the 101 answer. Offers no
// subprotocol and no extension. Returns the bytes that followed the answer's
// header (the start of the first frames).
Result<std::vector<uint8_t>> ClientHandshake(transport::StreamConn& conn, const std::string& host,
                                             const std::string& target, const HeaderList& headers);

}  // namespace korvel::websocket
