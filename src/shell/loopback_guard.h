#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::shell {

// The checks that keep the loopback shell's operations to the page it handed out:
// the Host header must name the shell itself (so a web site that rebinds its own
// name to 127.0.0.1 is refused), an Origin header must be the shell's own (so no
// other site's script can call in), and every operation must carry the run's
// token.
class LoopbackGuard {
 public:
  // `host` is the address literal the shell listens on, without brackets.
  LoopbackGuard(std::string token, std::string_view host, uint16_t port);

  // "127.0.0.1:PORT" or "localhost:PORT" (any letter case).
  bool HostAllowed(std::string_view host_header) const;
  // An absent Origin is allowed (a plain navigation sends none); a present one
  // must be "http://" and an allowed host.
  bool OriginAllowed(std::string_view origin_header) const;
  // "Bearer TOKEN", compared in constant time.
  bool Authorized(std::string_view authorization_header) const;

 private:
  std::string token_;
  std::vector<std::string> hosts_;  // lower case
};

}  // namespace korvel::shell
