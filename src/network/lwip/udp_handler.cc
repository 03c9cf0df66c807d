#include "network/lwip/udp_handler.h"

#include "base/context.h"
#include "base/hostport.h"
#include "platform/resolver.h"

namespace korvel::network::lwip {
namespace {

// An answer's source as a UDP address. A host name goes through the system
// resolver; of its addresses, one of the flow's own family is taken when there
// is one, since only such a source can be answered from.
Result<transport::NetAddress> resolveUDPAddr(const transport::NetAddress& source, bool preferV4) {
  if (source.IsIp()) {
    if (source.Network() == "udp") return source;
    return transport::NetAddress::Ip("udp", source.IpAddr(), source.Port());
  }
  Result<HostPort> hp = SplitHostPort(source.String());
  if (!hp) return hp.error();
  Result<uint16_t> port = platform::LookupPort("udp", hp->port);
  if (!port) return port.error();
  Result<std::vector<IpAddress>> ips = platform::LookupIP(Context::Background(), hp->host);
  if (!ips) return ips.error();
  if (ips->empty()) return Errorf("lookup {}: no such host", hp->host);
  IpAddress chosen = ips->front();
  for (const IpAddress& ip : *ips) {
    if (ip.Unmap().IsV4() == preferV4) {
      chosen = ip;
      break;
    }
  }
  return transport::NetAddress::Ip("udp", chosen, *port);
}

}  // namespace

std::shared_ptr<udpHandler> newUDPHandler(PacketProxyPtr proxy) {
  return std::make_shared<udpHandler>(std::move(proxy));
}

Error udpHandler::Connect(const UDPFlowPtr&, const transport::NetAddress&) { return Error(); }

Error udpHandler::ReceiveTo(const UDPFlowPtr& flow, ConstBytes payload,
                            const transport::NetAddress& destination) {
  AddressKey key = AddressKey::Of(flow->LocalAddr());
  std::shared_ptr<PacketRequestSender> sender;
  {
    std::lock_guard lock(mu_);
    auto it = senders_.find(key);
    if (it != senders_.end()) sender = it->second.sender;
  }
  if (!sender) {
    Result<std::shared_ptr<PacketRequestSender>> session = newSession(flow);
    if (!session) return session.error();
    sender = *session;
    std::lock_guard lock(mu_);
    senders_[key] = Entry{flow.get(), sender};
  }
  return sender->WriteTo(payload, destination).err;
}

Result<std::shared_ptr<PacketRequestSender>> udpHandler::newSession(const UDPFlowPtr& flow) {
  auto writer = std::make_shared<udpConnResponseWriter>(flow, shared_from_this());
  Result<std::shared_ptr<PacketRequestSender>> session = proxy_->NewSession(writer);
  if (!session) {
    writer->Close();
    return session.error();
  }
  return session;
}

Error udpHandler::closeSession(const UDPFlowPtr& flow) {
  std::lock_guard lock(mu_);
  AddressKey key = AddressKey::Of(flow->LocalAddr());
  Error err = flow->Close();
  auto it = senders_.find(key);
  // A newer flow from the same source may have its own session by now.
  if (it != senders_.end() && it->second.flow == flow.get()) {
    it->second.sender->Close();
    senders_.erase(it);
  }
  return err;
}

IoResult udpConnResponseWriter::WriteFrom(ConstBytes payload, const transport::NetAddress& source) {
  if (closed_.load()) return {0, kDeviceClosed};
  Result<transport::NetAddress> from =
      resolveUDPAddr(source, conn_->LocalAddr().IpAddr().Unmap().IsV4());
  if (!from) return {0, from.error()};
  return conn_->WriteFrom(payload, *from);
}

Error udpConnResponseWriter::Close() {
  if (closed_.exchange(true)) return kDeviceClosed;
  return h_->closeSession(conn_);
}

}  // namespace korvel::network::lwip
