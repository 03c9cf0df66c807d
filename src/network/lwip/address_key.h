#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/ip_address.h"
#include "transport/net_address.h"

namespace korvel::network::lwip {

// An IP address and port as a hash key: the same identity as the address's
// text form ("198.18.0.1:5353"), without making that text for every datagram.
struct AddressKey {
  IpAddress ip;
  uint16_t port = 0;

  static AddressKey Of(const transport::NetAddress& addr) { return {addr.IpAddr(), addr.Port()}; }
  friend bool operator==(const AddressKey& a, const AddressKey& b) {
    return a.port == b.port && a.ip == b.ip;
  }
};

struct AddressKeyHash {
  size_t operator()(const AddressKey& k) const {
    std::string_view bytes(reinterpret_cast<const char*>(k.ip.bytes()), k.ip.size());
    return std::hash<std::string_view>()(bytes) * 31 + k.port;
  }
};

}  // namespace korvel::network::lwip
