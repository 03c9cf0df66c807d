/*
 * Opens SOCKS5 tunnels and UDP associations through a proxy. Both start in connectAndRequest,
 * which connects to the proxy, sends the command and returns the connection with the address the
 * proxy bound. DialStream hands that connection out as the tunnel, while ListenPacket keeps it as
 * the control connection and dials the bound address as the datagram relay.
 */
#include "transport/socks5/client.h"

#include <algorithm>

#include "base/hostport.h"
#include "transport/socks5/packet_conn.h"

namespace korvel::socks5 {

std::shared_ptr<Client> NewClient(transport::StreamEndpointPtr endpoint) {
  return std::make_shared<Client>(std::move(endpoint));
}

Error Client::SetCredentials(std::string_view username, std::string_view password) {
  // Validation comes first, so a rejected call keeps the credentials set before.
  if (Error err = ValidateCredentials(username, password)) return err;
  cred_ = Credentials{std::string(username), std::string(password)};
  return Error();
}

Result<Client::Tunnel> Client::connectAndRequest(const Context& ctx, Command command,
                                                 std::string_view destination) {
  Result<transport::StreamConnPtr> conn = se_->ConnectStream(ctx);
  if (!conn) return Wrapf(conn.error(), "could not connect to SOCKS5 proxy");
  Result<Address> bound = request(**conn, command, destination, cred_);
  // After a failed request the connection is closed here, since the caller gets just the error.
  if (!bound) {
    (*conn)->Close();
    return bound.error();
  }
  return Tunnel{std::move(*conn), std::move(*bound)};
}

Result<transport::StreamConnPtr> Client::DialStream(const Context& ctx, std::string_view address) {
  Result<Tunnel> tunnel = connectAndRequest(ctx, kCommandConnect, address);
  if (!tunnel) return tunnel.error();
  return std::move(tunnel->conn);
}

Result<transport::DatagramSocketPtr> Client::ListenPacket(const Context& ctx) {
  if (!pd_) return Error::New("UDP is not enabled on this SOCKS5 client");
  Result<Tunnel> tunnel = connectAndRequest(ctx, kCommandUdpAssociate, "0.0.0.0:0");
  if (!tunnel) return tunnel.error();
  transport::StreamConnPtr control = std::move(tunnel->conn);
  Address relay = std::move(tunnel->bound);

  // A proxy that answers with the unspecified address means "my own address":
  // send to the address we reached it on.
  if (relay.Name.empty() && std::all_of(relay.IP.bytes(), relay.IP.bytes() + relay.IP.size(),
                                        [](uint8_t b) { return b == 0; })) {
    Error err;
    Result<HostPort> proxy = SplitHostPort(control->RemoteAddr().String());
    if (!proxy) {
      err = Wrapf(proxy.error(), "failed to parse tcp address");
    } else if (std::optional<IpAddress> ip = IpAddress::Parse(proxy->host)) {
      relay.IP = *ip;
    } else {
      err = Wrapf(Errorf("ParseAddr(\"{}\"): unable to parse IP", proxy->host),
                  "failed to parse bind address");
    }
    if (err) {
      control->Close();
      return err;
    }
  }

  Result<transport::ConnPtr> pc = pd_->DialPacket(ctx, relay.String());
  if (!pc) {
    control->Close();
    return Wrapf(pc.error(), "could not connect to packet endpoint");
  }
  // The socket takes over the control connection too, because a SOCKS5 UDP association ends when
  // its TCP connection closes.
  return transport::DatagramSocketPtr(
      std::make_shared<PacketConn>(std::move(*pc), std::move(control)));
}

}  // namespace korvel::socks5
