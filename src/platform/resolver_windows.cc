#include <algorithm>
#include <memory>

#include "platform/resolver_system.h"
#include "platform/socket_address.h"
#include "platform/socket_headers.h"
#include "platform/windows/system_text.h"
#include "platform/windows/winsock.h"

namespace korvel::platform {
namespace {

struct AddrInfoDeleter {
  void operator()(ADDRINFOW* ai) const { ::FreeAddrInfoW(ai); }
};

}  // namespace

// The wide form, so that a name outside ASCII reaches the resolver as the user
// wrote it rather than through the ANSI code page.
Result<std::vector<IpAddress>> SystemLookupHost(const std::string& host) {
  if (Error err = windows::StartWinsock()) return Error::Wrap("lookup " + host, err);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address rather than one per socket type
  ADDRINFOW* raw = nullptr;
  int rc = ::GetAddrInfoW(windows::Widen(host).c_str(), nullptr, &hints, &raw);
  std::unique_ptr<ADDRINFOW, AddrInfoDeleter> list(raw);
  if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) return NoSuchHost(host);
  if (rc != 0) return windows::WinsockError("lookup " + host, rc);
  std::vector<IpAddress> out;
  for (const ADDRINFOW* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    IpAddress ip = FromSockAddr(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)).ip;
    if (!ip.empty() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  if (out.empty()) return NoSuchHost(host);
  return out;
}

std::optional<uint16_t> SystemLookupService(const std::string& service, const std::string& proto) {
  if (windows::StartWinsock()) return std::nullopt;
  // Winsock keeps the entry in a buffer of the calling thread, so copying the
  // port out before the next call on this thread is enough.
  const servent* found = ::getservbyname(service.c_str(), proto.c_str());
  if (found == nullptr) return std::nullopt;
  return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
}

}  // namespace korvel::platform
