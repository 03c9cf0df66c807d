/*
 * Puts the operation, network and known endpoints in front of a socket error's cause.
 */
#include "platform/socket_errors.h"

#include <string>

namespace korvel::platform {

Error OpError(std::string_view op, std::string_view net, const IpEndpoint& local,
              const IpEndpoint& remote, const Error& cause) {
  std::string text(op);
  text += ' ';
  text += net;
  const bool has_local = !local.ip.empty();
  if (has_local) text += ' ' + local.String();
  if (!remote.ip.empty()) {
    text += has_local ? "->" : " ";
    text += remote.String();
  }
  return Error::Wrap(std::move(text), cause);
}

}  // namespace korvel::platform
