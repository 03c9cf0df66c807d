/*
 * Addresses cross between the two types as raw bytes with no swap, as lwIP keeps them in network
 * order.
 */
#include "network/lwip/lwip_address.h"

#include <cstring>

namespace korvel::network::lwip {

IpAddress FromLwip(const ip_addr_t& addr) {
  if (IP_IS_V6_VAL(addr)) {
    uint8_t bytes[16];
    std::memcpy(bytes, ip_2_ip6(&addr)->addr, sizeof bytes);
    return IpAddress::V6(bytes);
  }
  uint8_t bytes[4];
  std::memcpy(bytes, &ip_2_ip4(&addr)->addr, sizeof bytes);
  return IpAddress::V4(bytes);
}

ip_addr_t ToLwip(const IpAddress& addr) {
  ip_addr_t out;
  IpAddress plain = addr.Unmap();
  if (plain.IsV4()) {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, plain.bytes(), 4);
  } else {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, plain.bytes(), 16);
    // `out` starts uninitialised and the copy fills only the 16 address bytes; where lwIP is built
    // with zones, a leftover value would spoil comparisons.
    ip6_addr_clear_zone(ip_2_ip6(&out));
  }
  return out;
}

}  // namespace korvel::network::lwip
