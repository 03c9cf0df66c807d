/*
 * Turns host names into addresses and service names into ports, asking the system only when the
 * text is not already an address or a number. LookupIP hands the system call to a task and waits
 * for its event or the end of the context; both sides share the PendingLookup, which lives until
 * the last of them lets go.
 */
#include "platform/resolver.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/task.h"
#include "platform/resolver_system.h"

namespace korvel::platform {
namespace {

// Filled by the lookup task; the caller may have left by then.
struct PendingLookup {
  std::mutex mu;
  std::optional<Result<std::vector<IpAddress>>> result;
  Event done;
};

}  // namespace

Result<std::vector<IpAddress>> LookupIP(const Context& ctx, std::string_view host) {
  std::string name(host);
  // An address needs no lookup and succeeds even when `ctx` has already ended.
  if (auto ip = IpAddress::Parse(name)) return std::vector<IpAddress>{*ip};
  if (Error err = ctx.Err()) return Error::Wrap("lookup " + name, err);
  auto pending = std::make_shared<PendingLookup>();
  Go([pending, name] {
    auto result = SystemLookupHost(name);
    {
      std::lock_guard lock(pending->mu);
      pending->result.emplace(std::move(result));
    }
    // Fired after the result is stored, because the waiter takes it as soon as it wakes.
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
      // Checked at each digit, so a long row of digits cannot overflow: 70000 stops at its fifth.
      if (value > 65535) return Error::New("address " + std::string(service) + ": invalid port");
    }
    return static_cast<uint16_t>(value);
  }
  std::string proto(network);
  // udp4 and udp6 are both looked up as udp.
  if (!proto.empty() && (proto.back() == '4' || proto.back() == '6')) proto.pop_back();
  std::string name(service);
  std::optional<uint16_t> port = SystemLookupService(name, proto);
  if (!port) return Error::New("lookup " + std::string(network) + "/" + name + ": unknown port");
  return *port;
}

Error NoSuchHost(const std::string& host) { return Error::New("lookup " + host + ": no such host"); }

}  // namespace korvel::platform
