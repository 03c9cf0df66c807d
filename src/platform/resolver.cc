#include "platform/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/task.h"
#include "platform/socket_address.h"

namespace korvel::platform {
namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

Error lookupError(const std::string& host, int rc, int errnum) {
  std::string why;
  if (rc == EAI_NONAME || rc == EAI_NODATA) {
    why = "no such host";
  } else if (rc == EAI_SYSTEM) {
    return Error::Wrap("lookup " + host, Error::FromErrno("", errnum));
  } else {
    why = gai_strerror(rc);
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z')
      why[0] = static_cast<char>(why[0] - 'A' + 'a');
  }
  return Error::New("lookup " + host + ": " + why);
}

Result<std::vector<IpAddress>> getAddrInfo(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address rather than one per socket type
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  int errnum = errno;
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  if (rc != 0) return lookupError(host, rc, errnum);
  std::vector<IpAddress> out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    IpAddress ip = FromSockAddr(ai->ai_addr, ai->ai_addrlen).ip;
    if (!ip.empty() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  if (out.empty()) return lookupError(host, EAI_NONAME, 0);
  return out;
}

// Filled by the lookup task; the caller may have left by then.
struct PendingLookup {
  std::mutex mu;
  std::optional<Result<std::vector<IpAddress>>> result;
  Event done;
};

}  // namespace

Result<std::vector<IpAddress>> LookupIP(const Context& ctx, std::string_view host) {
  std::string name(host);
  if (auto ip = IpAddress::Parse(name)) return std::vector<IpAddress>{*ip};
  if (Error err = ctx.Err()) return Error::Wrap("lookup " + name, err);
  auto pending = std::make_shared<PendingLookup>();
  Go([pending, name] {
    auto result = getAddrInfo(name);
    {
      std::lock_guard lock(pending->mu);
      pending->result.emplace(std::move(result));
    }
    pending->done.Fire();
  });
  if (Error err = pending->done.Wait(ctx)) return Error::Wrap("lookup " + name, err);
  std::lock_guard lock(pending->mu);
  return std::move(*pending->result);
}

Result<uint16_t> LookupPort(std::string_view network, std::string_view service) {
  if (service.empty()) return uint16_t{0};
  if (service.find_first_not_of("0123456789") == std::string_view::npos) {
    unsigned long value = 0;
    for (char c : service) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return Error::New("address " + std::string(service) + ": invalid port");
    }
    return static_cast<uint16_t>(value);
  }
  std::string proto(network);
  if (!proto.empty() && (proto.back() == '4' || proto.back() == '6')) proto.pop_back();
  std::string name(service);
  servent entry;
  servent* found = nullptr;
  char buf[1024];
  if (::getservbyname_r(name.c_str(), proto.c_str(), &entry, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return Error::New("lookup " + std::string(network) + "/" + name + ": unknown port");
  }
  return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
}

}  // namespace korvel::platform
