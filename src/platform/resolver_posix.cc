/*
 * Asks the system's resolver for a host's addresses and its service database for a port. An
 * address list without a usable entry counts as no such host, and a service that is not found
 * gives an empty optional.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/resolver_system.h"
#include "platform/socket_address.h"

namespace korvel::platform {
namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

Error lookupError(const std::string& host, int rc, int errnum) {
  if (rc == EAI_NONAME || rc == EAI_NODATA) return NoSuchHost(host);
  // Only EAI_SYSTEM leaves the reason in errno; the other codes have their own text.
  if (rc == EAI_SYSTEM) return Error::Wrap("lookup " + host, Error::FromErrno("", errnum));
  std::string why = gai_strerror(rc);
  if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
  return Error::New("lookup " + host + ": " + why);
}

}  // namespace

Result<std::vector<IpAddress>> SystemLookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address rather than one per socket type
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  // Saved at once, before other calls can change errno.
  int errnum = errno;
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  if (rc != 0) return lookupError(host, rc, errnum);
  std::vector<IpAddress> out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    IpAddress ip = FromSockAddr(ai->ai_addr, ai->ai_addrlen).ip;
    // Skips repeats but keeps the resolver's order: A, B, A gives A, B.
    if (!ip.empty() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  if (out.empty()) return NoSuchHost(host);
  return out;
}

std::optional<uint16_t> SystemLookupService(const std::string& service, const std::string& proto) {
  servent entry;
  servent* found = nullptr;
  char buf[1024];
  if (::getservbyname_r(service.c_str(), proto.c_str(), &entry, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  // s_port is in network byte order: on a little-endian machine port 53 arrives as 13568.
  return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
}

}  // namespace korvel::platform
