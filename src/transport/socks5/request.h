#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "transport/interfaces.h"
#include "transport/socks5/address.h"

namespace korvel::socks5 {

enum Command : uint8_t {
  kCommandConnect = 1,
  kCommandUdpAssociate = 3,
};

// Username and password of RFC 1929, each 1 to 255 bytes.
struct Credentials {
  std::string username;
  std::string password;
};

// Checks credentials in the order that decides which message a caller sees.
Error ValidateCredentials(std::string_view username, std::string_view password);

// Runs the exchange on a fresh connection to the proxy: greeting, authentication
// and request go out in one write; the answers are then read and checked
// strictly. Returns the address the proxy bound for the request.
Result<Address> request(transport::Conn& conn, Command command, std::string_view destination,
                        const std::optional<Credentials>& credentials);

}  // namespace korvel::socks5
