/*
 * Binds the hop limit of one TCP connection to a pair of functions and puts them behind
 * TCPOptions. newHopLimit picks the socket option once, from the local address, and both functions
 * then use that same option. They share ownership of the connection, so the object lives at least
 * as long as the options do.
 */
#include "transport/disorder/tcp_options.h"

#include "base/hostport.h"
#include "base/ip_address.h"
#include "platform/hop_limit.h"

namespace korvel::disorder {
namespace {

class tcpOptions final : public TCPOptions {
 public:
  explicit tcpOptions(hopLimitOption hopLimit) : hopLimit_(std::move(hopLimit)) {}
  Result<int> HopLimit() override { return hopLimit_.hopLimit(); }
  Error SetHopLimit(int hops) override { return hopLimit_.setHopLimit(hops); }

 private:
  hopLimitOption hopLimit_;
};

}  // namespace

Result<hopLimitOption> newHopLimit(std::shared_ptr<transport::TCPConn> conn) {
  const std::string local = conn->LocalAddr().String();
  Result<HostPort> parts = SplitHostPort(local);
  if (!parts) return parts.error();
  std::optional<IpAddress> ip = IpAddress::Parse(parts->host);
  if (!ip) return Errorf("ParseAddr(\"{}\"): not an IP address", parts->host);
  const platform::HopLimitOption option = platform::HopLimitOptionFor(*ip);
  // Each lambda keeps its own copy of the pointer and of the chosen option, so the address is not
  // parsed again on later calls.
  return hopLimitOption{
      [conn, option]() { return conn->Socket().GetIntOption(option.level, option.name); },
      [conn, option](int hops) {
        return conn->Socket().SetIntOption(option.level, option.name, hops);
      }};
}

Result<std::shared_ptr<TCPOptions>> NewTCPOptions(std::shared_ptr<transport::TCPConn> conn) {
  Result<hopLimitOption> hopLimit = newHopLimit(std::move(conn));
  if (!hopLimit) return hopLimit.error();
  return std::shared_ptr<TCPOptions>(std::make_shared<tcpOptions>(std::move(*hopLimit)));
}

}  // namespace korvel::disorder
