#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "transport/interfaces.h"
#include "transport/socks5/request.h"

namespace korvel::socks5 {

// A SOCKS5 client: its streams are CONNECT tunnels through the proxy and, once a
// packet dialer is given, its datagram sockets use UDP ASSOCIATE. Configured
// once, then shared by any number of threads.
class Client final : public transport::StreamDialer, public transport::PacketListener {
 public:
  explicit Client(transport::StreamEndpointPtr endpoint) : se_(std::move(endpoint)) {}

  // Authenticate with a username and a password of 1 to 255 bytes each.
  Error SetCredentials(std::string_view username, std::string_view password);
  // Makes ListenPacket available, reaching the proxy's UDP relay through `pd`.
  void EnablePacket(transport::PacketDialerPtr pd) { pd_ = std::move(pd); }

  Result<transport::StreamConnPtr> DialStream(const Context& ctx,
                                              std::string_view address) override;
  Result<transport::DatagramSocketPtr> ListenPacket(const Context& ctx) override;

 private:
  struct Tunnel {
    transport::StreamConnPtr conn;
    Address bound;
  };
  Result<Tunnel> connectAndRequest(const Context& ctx, Command command,
                                   std::string_view destination);

  transport::StreamEndpointPtr se_;
  transport::PacketDialerPtr pd_;
  std::optional<Credentials> cred_;
};

std::shared_ptr<Client> NewClient(transport::StreamEndpointPtr endpoint);

}  // namespace korvel::socks5
