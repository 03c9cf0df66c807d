#pragma once

#include <cstdint>

#include "base/ip_address.h"
#include "lwip/ip_addr.h"
#include "transport/net_address.h"

namespace korvel::network::lwip {

IpAddress FromLwip(const ip_addr_t& addr);
// An IPv4-mapped IPv6 address becomes IPv4, so it matches an IPv4 flow.
ip_addr_t ToLwip(const IpAddress& addr);

inline transport::NetAddress NetAddressFromLwip(const char* network, const ip_addr_t& addr,
                                                uint16_t port) {
  return transport::NetAddress::Ip(network, FromLwip(addr), port);
}

}  // namespace korvel::network::lwip
