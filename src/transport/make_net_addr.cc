/*
 * Turns host and port text into a network address by splitting it, looking up the port and then
 * parsing the host, returning the first error met.
 */
#include "transport/make_net_addr.h"

#include <string>

#include "base/hostport.h"
#include "platform/resolver.h"

namespace korvel::transport {

Result<NetAddress> MakeNetAddr(std::string_view network, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  auto port = platform::LookupPort(network, hp->port);
  if (!port) return port.error();
  if (auto ip = IpAddress::Parse(hp->host)) {
    if (network == "tcp" || network == "udp") return NetAddress::Ip(network, *ip, *port);
    return Error::New("unknown network " + std::string(network));
  }
  // The port is written back as a number, so "host.example:0443" becomes "host.example:443".
  return NetAddress::Domain(network, JoinHostPort(hp->host, std::to_string(*port)));
}

}  // namespace korvel::transport
