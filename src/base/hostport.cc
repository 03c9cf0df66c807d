/*
 * Splits an address at its last colon and joins the parts again, using square brackets to tell the
 * colons of an IPv6 host from the one before the port. Neither direction checks that the port is a
 * number or that the host is valid.
 */
#include "base/hostport.h"

namespace korvel {
namespace {
Error addrErr(std::string_view address, std::string_view why) {
  // Avoids a message with a gap where the address would be.
  if (address.empty()) return Error::New(std::string(why));
  return Errorf("address {}: {}", address, why);
}
}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t last = address.rfind(':');
  if (last == std::string_view::npos) return addrErr(address, kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;  // where "[" and "]" may not appear
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return addrErr(address, "missing ']' in address");
    if (end + 1 == address.size()) return addrErr(address, kMissingPort);
    // The last colon must directly follow the bracket. "[::1]:80:90" has too many colons, while
    // "[::1]80" has no port.
    if (end + 1 != last) {
      if (address[end + 1] == ':') return addrErr(address, kTooManyColons);
      return addrErr(address, kMissingPort);
    }
    host = address.substr(1, end - 1);
    // For "[::1]:80" the search for "[" starts at 1 and the one for "]" at 5, past the legitimate
    // pair.
    j = 1;
    k = end + 1;
  } else {
    host = address.substr(0, last);
    // A bare "::1" ends here, as its host part would be ":".
    if (host.find(':') != std::string_view::npos) return addrErr(address, kTooManyColons);
  }
  if (address.find('[', j) != std::string_view::npos) {
    return addrErr(address, "unexpected '[' in address");
  }
  if (address.find(']', k) != std::string_view::npos) {
    return addrErr(address, "unexpected ']' in address");
  }
  // "host:" is accepted and gives an empty port.
  return HostPort{std::string(host), std::string(address.substr(last + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    // Three extra characters: two brackets and the colon, as in "[::1]:53".
    out.reserve(host.size() + port.size() + 3);
    out += '[';
    out += host;
    out += "]:";
  } else {
    out += host;
    out += ':';
  }
  out += port;
  return out;
}

}  // namespace korvel
