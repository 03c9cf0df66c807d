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

bool sameFlow(const std::weak_ptr<UDPFlow>& a, const UDPFlowPtr& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

std::shared_ptr<udpHandler> newUDPHandler(PacketProxyPtr proxy) {
  return std::make_shared<udpHandler>(std::move(proxy));
}

Error udpHandler::Connect(const UDPFlowPtr&, const transport::NetAddress&) { return Error(); }

Error udpHandler::ReceiveTo(const UDPFlowPtr& flow, ConstBytes payload,
                            const transport::NetAddress& destination) {
  AddressKey key = AddressKey::Of(flow->LocalAddr());
  std::shared_ptr<PacketRequestSender> sender = sessionOf(key, flow);
  if (!sender) {
    auto writer = std::make_shared<udpConnResponseWriter>(flow, shared_from_this());
    Result<std::shared_ptr<PacketRequestSender>> session = newSession(writer);
    if (!session) return session.error();
    Result<std::shared_ptr<PacketRequestSender>> stored =
        storeSession(key, flow, std::move(*session), *writer);
    if (!stored) return stored.error();
    sender = std::move(*stored);
  }
  return sender->WriteTo(payload, destination).err;
}

std::shared_ptr<PacketRequestSender> udpHandler::sessionOf(const AddressKey& key,
                                                           const UDPFlowPtr& flow) {
  std::lock_guard lock(mu_);
  auto it = senders_.find(key);
  if (it == senders_.end() || !sameFlow(it->second.flow, flow)) return nullptr;
  return it->second.sender;
}

Result<std::shared_ptr<PacketRequestSender>> udpHandler::newSession(
    const std::shared_ptr<udpConnResponseWriter>& writer) {
  Result<std::shared_ptr<PacketRequestSender>> session = proxy_->NewSession(writer);
  if (!session) {
    writer->Close();
    return session.error();
  }
  return session;
}

Result<std::shared_ptr<PacketRequestSender>> udpHandler::storeSession(
    const AddressKey& key, const UDPFlowPtr& flow, std::shared_ptr<PacketRequestSender> sender,
    udpConnResponseWriter& writer) {
  std::lock_guard lock(mu_);
  // The session's answer reader may already have stopped (its socket failed, or
  // the first answer could not be delivered) and closed the writer. Its
  // closeSession then found nothing to remove, or will find nothing once it gets
  // mu: storing the sender now would leave a dead session under this source.
  // The writer's flag is set before closeSession takes mu, so checking it under
  // mu decides the race either way.
  if (writer.Closed()) {
    sender->Close();
    return kDeviceClosed;
  }
  auto it = senders_.find(key);
  if (it != senders_.end() && sameFlow(it->second.flow, flow)) {
    // Another datagram of this flow opened a session first: keep that one, and
    // let ours end without closing the flow they share.
    bool detached = writer.Detach();
    sender->Close();
    if (!detached) return kDeviceClosed;  // ours is already tearing the flow down
    return it->second.sender;
  }
  if (it != senders_.end()) {
    // Left by an earlier flow from the same source; that flow is gone.
    it->second.sender->Close();
    it->second = Entry{flow, sender};
  } else {
    senders_.emplace(key, Entry{flow, sender});
  }
  return sender;
}

Error udpHandler::closeSession(const UDPFlowPtr& flow) {
  std::lock_guard lock(mu_);
  AddressKey key = AddressKey::Of(flow->LocalAddr());
  Error err = flow->Close();
  auto it = senders_.find(key);
  // A newer flow from the same source may have its own session by now.
  if (it != senders_.end() && sameFlow(it->second.flow, flow)) {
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
