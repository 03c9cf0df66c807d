// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include "platform/hop_limit.h"
#include "platform/windows/system_text.h"

namespace korvel::platform {
namespace {

Error socketError(std::string_view op) {
  return Error::Wrap(std::string(op),
                     windows::SystemError(static_cast<unsigned long>(::WSAGetLastError())));
}

}  // namespace

// Winsock numbers these options differently from POSIX systems (IP_TTL is 4,
// IPV6_UNICAST_HOPS is 4), hence a file of its own rather than shared constants.
HopLimitOption HopLimitOptionFor(const IpAddress& local) {
  if (local.Unmap().IsV4()) return {IPPROTO_IP, IP_TTL};
  return {IPPROTO_IPV6, IPV6_UNICAST_HOPS};
}

Result<int> GetHopLimit(NativeSocket socket, HopLimitOption option) {
  DWORD value = 0;
  int len = sizeof value;
  if (::getsockopt(static_cast<SOCKET>(socket), option.level, option.name,
                   reinterpret_cast<char*>(&value), &len) == SOCKET_ERROR) {
    return socketError("getsockopt");
  }
  return static_cast<int>(value);
}

Error SetHopLimit(NativeSocket socket, HopLimitOption option, int hops) {
  DWORD value = static_cast<DWORD>(hops);
  if (::setsockopt(static_cast<SOCKET>(socket), option.level, option.name,
                   reinterpret_cast<const char*>(&value), sizeof value) == SOCKET_ERROR) {
    return socketError("setsockopt");
  }
  return Error();
}

}  // namespace korvel::platform
