/*
 * Converts addresses between text and a family with raw bytes, leaving the syntax in both
 * directions to inet_pton and inet_ntop.
 */
#include "base/ip_address.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstring>

namespace korvel {

IpAddress IpAddress::V4(const uint8_t bytes[4]) {
  // The twelve bytes after the address stay zero. Equality compares all sixteen, so it relies on
  // that.
  IpAddress a;
  a.family_ = Family::kV4;
  std::memcpy(a.bytes_.data(), bytes, 4);
  return a;
}

IpAddress IpAddress::V6(const uint8_t bytes[16]) {
  IpAddress a;
  a.family_ = Family::kV6;
  std::memcpy(a.bytes_.data(), bytes, 16);
  return a;
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // The strict bound leaves room for the terminating zero, which inet_pton needs and a string_view
  // need not have.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  uint8_t bytes[16];
  if (inet_pton(AF_INET, buf, bytes) == 1) return V4(bytes);
  if (inet_pton(AF_INET6, buf, bytes) == 1) return V6(bytes);
  return std::nullopt;
}

IpAddress IpAddress::Unmap() const {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (IsV6() && std::memcmp(bytes_.data(), kPrefix, 12) == 0) return V4(bytes_.data() + 12);
  return *this;
}

std::string IpAddress::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (IsV4()) return inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
  if (IsV6()) return inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  return "<nil>";
}

}  // namespace korvel
