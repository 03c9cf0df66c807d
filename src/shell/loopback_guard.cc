/*
 * Decides from header text alone whether a request may reach the shell. The constructor fixes the
 * accepted hosts and the token, and the checks only read them. OriginAllowed strips the scheme and
 * leaves the rest to HostAllowed, so both headers follow one list.
 */
#include "shell/loopback_guard.h"

#include <algorithm>
#include <cctype>

#include "base/hostport.h"

namespace korvel::shell {
namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Gathers the differences of all bytes instead of stopping at the first, so the time does not
  // tell how many leading characters match.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

LoopbackGuard::LoopbackGuard(std::string token, std::string_view host, uint16_t port)
    : token_(std::move(token)) {
  std::string port_text = std::to_string(port);
  // JoinHostPort puts brackets around an IPv6 literal: "::1" and 80 give "[::1]:80".
  hosts_.push_back(lowerCase(JoinHostPort(host, port_text)));
  hosts_.push_back(JoinHostPort("localhost", port_text));
}

bool LoopbackGuard::HostAllowed(std::string_view host_header) const {
  return std::find(hosts_.begin(), hosts_.end(), lowerCase(host_header)) != hosts_.end();
}

bool LoopbackGuard::OriginAllowed(std::string_view origin_header) const {
  if (origin_header.empty()) return true;
  std::string origin = lowerCase(origin_header);
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  // The remainder must equal an entry in full, so even a trailing slash is refused.
  return HostAllowed(std::string_view(origin).substr(kScheme.size()));
}

bool LoopbackGuard::Authorized(std::string_view authorization_header) const {
  constexpr std::string_view kBearer = "Bearer ";
  // Without the empty test, a guard with no token would accept "Bearer " followed by nothing.
  if (token_.empty() || !authorization_header.starts_with(kBearer)) return false;
  return constantTimeEqual(authorization_header.substr(kBearer.size()), token_);
}

}  // namespace korvel::shell
