#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ip_address.h"
#include "base/result.h"

namespace korvel::transport {

// A network address: a kind ("tcp", "udp") and a host:port text form. Either an
// IP address and port, or a host name that has not been resolved and a port.
// A plain value; copying it does not allocate for the usual short texts.
class NetAddress {
 public:
  NetAddress() = default;
  static NetAddress Ip(std::string_view network, const IpAddress& ip, uint16_t port);
  // An unresolved "host:port" (the host in brackets when it has a colon).
  static NetAddress Domain(std::string_view network, std::string address);

  bool empty() const { return network_.empty(); }
  const std::string& Network() const { return network_; }
  // "192.0.2.1:53", "[2001:db8::1]:443" or the domain form as given.
  std::string String() const;

  bool IsIp() const { return !ip_.empty(); }
  const IpAddress& IpAddr() const { return ip_; }
  uint16_t Port() const { return port_; }

  friend bool operator==(const NetAddress& a, const NetAddress& b) {
    return a.network_ == b.network_ && a.ip_ == b.ip_ && a.port_ == b.port_ &&
           a.domain_ == b.domain_;
  }

 private:
  std::string network_;
  IpAddress ip_;
  uint16_t port_ = 0;
  std::string domain_;  // the whole host:port text of the domain form
};

}  // namespace korvel::transport
