/*
 * Turns a host name into addresses of one type: builds the question, asks the resolver, checks the
 * response code and filters the answers. Errors from the first two steps pass through unwrapped.
 */
#include "dns/resolve_ip.h"

#include <array>

namespace korvel::dns {

std::string rcodeName(uint8_t rcode) {
  static constexpr std::array<const char*, 6> kNames = {"RCodeSuccess",        "RCodeFormatError",
                                                        "RCodeServerFailure",  "RCodeNameError",
                                                        "RCodeNotImplemented", "RCodeRefused"};
  // The code is the index into the table, so names must stay in numeric order.
  if (rcode < kNames.size()) return kNames[rcode];
  return std::to_string(rcode);
}

Result<std::vector<IpAddress>> resolveIP(const Context& ctx, Resolver& resolver, uint16_t type,
                                         std::string_view host) {
  Result<Question> q = NewQuestion(host, type);
  if (!q) return q.error();
  Result<Message> response = resolver.Query(ctx, *q);
  if (!response) return response.error();
  uint8_t rcode = response->header.RCode;
  if (rcode != 0) return Errorf("got {} ({})", rcodeName(rcode), rcode);
  std::vector<IpAddress> ips;
  for (const Resource& answer : response->Answers) {
    if (answer.Type != type) continue;
    // The address family must agree with the record type; other types than A and AAAA yield
    // nothing.
    if ((type == kTypeA && answer.Address.IsV4()) || (type == kTypeAAAA && answer.Address.IsV6())) {
      ips.push_back(answer.Address);
    }
  }
  return ips;
}

}  // namespace korvel::dns
