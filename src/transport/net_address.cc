/*
 * Builds the two forms of address and turns either into text, with the IP field deciding which
 * form it is.
 */
#include "transport/net_address.h"

#include <fmt/format.h>

#include "base/hostport.h"

namespace korvel::transport {

NetAddress NetAddress::Ip(std::string_view network, const IpAddress& ip, uint16_t port) {
  NetAddress a;
  a.network_ = network;
  a.ip_ = ip;
  a.port_ = port;
  return a;
}

// ip_ stays empty and port_ stays 0, as the port is kept only inside the text.
NetAddress NetAddress::Domain(std::string_view network, std::string address) {
  NetAddress a;
  a.network_ = network;
  a.domain_ = std::move(address);
  return a;
}

std::string NetAddress::String() const {
  if (!IsIp()) return domain_;
  return JoinHostPort(ip_.String(), fmt::format("{}", port_));
}

}  // namespace korvel::transport
