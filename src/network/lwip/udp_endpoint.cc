#include "network/lwip/udp_endpoint.h"

#include "base/task.h"
#include "lwip/pbuf.h"
#include "lwip/prot/udp.h"
#include "lwip/udp.h"
#include "network/lwip/lwip_address.h"
#include "network/lwip/stack_adapter.h"
#include "network/lwip/stack_lock.h"
#include "network/lwip/stack_registrations.h"

namespace korvel::network::lwip {
namespace {

ConstBytes payloadOf(const struct pbuf* p) {
  return {static_cast<const uint8_t*>(p->payload), p->len};
}

// A reassembled datagram arrives as a chain; handlers want one buffer.
struct pbuf* flatten(struct pbuf* p) {
  if (p->next == nullptr) return p;
  struct pbuf* flat = pbuf_clone(PBUF_RAW, PBUF_RAM, p);
  pbuf_free(p);
  return flat;
}

}  // namespace

// lwIP's receive callback, for every datagram to every destination.
struct UdpEndpointCallbacks {
  static void onRecv(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* src,
                     u16_t srcPort) {
    auto* self = static_cast<UdpEndpoint*>(arg);
    // The destination port is in the UDP header that udp_input has just stripped.
    if (pbuf_add_header(p, UDP_HLEN) != 0) {
      pbuf_free(p);
      return;
    }
    uint16_t destPort = lwip_ntohs(static_cast<const struct udp_hdr*>(p->payload)->dest);
    pbuf_remove_header(p, UDP_HLEN);
    p = flatten(p);
    if (p == nullptr) return;
    self->receive(p, AddressKey{FromLwip(*src), srcPort},
                  NetAddressFromLwip("udp", *ip_current_dest_addr(), destPort));
  }
};

StackUdpFlow::StackUdpFlow(std::shared_ptr<UdpEndpoint> endpoint, AddressKey key)
    : endpoint_(std::move(endpoint)),
      key_(key),
      local_(transport::NetAddress::Ip("udp", key.ip, key.port)) {}

IoResult StackUdpFlow::WriteFrom(ConstBytes payload, const transport::NetAddress& source) {
  if (closed_.load()) return {0, kNetClosed};
  return endpoint_->SendTo(local_, source, payload);
}

Error StackUdpFlow::Close() {
  if (closed_.exchange(true)) return kNetClosed;
  endpoint_->Forget(key_, this);
  return Error();
}

std::shared_ptr<UdpEndpoint> UdpEndpoint::Open(struct netif* netif) {
  auto endpoint = std::make_shared<UdpEndpoint>();
  endpoint->netif_ = netif;
  endpoint->receiver_ = udp_new_ip_type(IPADDR_TYPE_ANY);
  endpoint->sender_ = udp_new_ip_type(IPADDR_TYPE_ANY);
  if (endpoint->receiver_ == nullptr || endpoint->sender_ == nullptr ||
      udp_bind(endpoint->receiver_, IP_ANY_TYPE, 0) != ERR_OK) {
    if (endpoint->receiver_ != nullptr) udp_remove(endpoint->receiver_);
    if (endpoint->sender_ != nullptr) udp_remove(endpoint->sender_);
    return nullptr;
  }
  // udp_bind turned port 0 into an ephemeral port. Port 0 is what our patched
  // udp_input matches against every destination port.
  endpoint->receiver_->local_port = 0;
  udp_recv(endpoint->receiver_, &UdpEndpointCallbacks::onRecv, endpoint.get());
  // The sender is never bound, so it receives nothing; each answer sets its
  // local port to the answer's source port just before sending.
  return endpoint;
}

void UdpEndpoint::Close() {
  if (closed_) return;
  closed_ = true;
  udp_recv(receiver_, nullptr, nullptr);
  udp_remove(receiver_);
  udp_remove(sender_);
  receiver_ = sender_ = nullptr;
  std::unordered_map<AddressKey, std::shared_ptr<StackUdpFlow>, AddressKeyHash> flows;
  {
    std::lock_guard lock(flowsMu_);
    flows.swap(flows_);
  }
  // A flow still setting up frees its queued datagrams when it sees the close.
  for (auto& [key, flow] : flows) flow->MarkClosed();
}

void UdpEndpoint::Forget(const AddressKey& key, const StackUdpFlow* flow) {
  std::lock_guard lock(flowsMu_);
  auto it = flows_.find(key);
  if (it != flows_.end() && it->second.get() == flow) flows_.erase(it);
}

void UdpEndpoint::receive(struct pbuf* p, const AddressKey& source,
                          const transport::NetAddress& destination) {
  StackUDPHandlerPtr handler = CurrentRegistrations().udp;
  if (!handler || closed_) {
    pbuf_free(p);
    return;
  }
  bool created = false;
  std::shared_ptr<StackUdpFlow> flow = findOrCreate(source, created);
  if (created) {
    flow->pending_.push_back({p, destination});
    Go([handler, flow, destination] { setUp(handler, flow, destination); });
  } else if (flow->direct_) {
    handler->ReceiveTo(flow, payloadOf(p), destination);  // errors are dropped
    pbuf_free(p);
  } else if (flow->pending_.size() < StackUdpFlow::kMaxPending) {
    flow->pending_.push_back({p, destination});
  } else {
    pbuf_free(p);
  }
}

std::shared_ptr<StackUdpFlow> UdpEndpoint::findOrCreate(const AddressKey& key, bool& created) {
  std::lock_guard lock(flowsMu_);
  std::shared_ptr<StackUdpFlow>& slot = flows_[key];
  created = !slot || slot->Closed();
  if (created) slot = std::make_shared<StackUdpFlow>(shared_from_this(), key);
  return slot;
}

// Runs Connect for a new flow, then hands over the datagrams that arrived
// meanwhile, in order, until the queue is empty; only then does the input path
// deliver directly, so the flow's datagrams never overtake each other.
void UdpEndpoint::setUp(StackUDPHandlerPtr handler, std::shared_ptr<StackUdpFlow> flow,
                        transport::NetAddress target) {
  Error err = handler->Connect(flow, target);
  if (err) flow->Close();
  for (;;) {
    StackUdpFlow::Pending next;
    {
      StackGuard guard;
      UdpEndpoint& endpoint = *flow->endpoint_;
      if (flow->Closed() && !err && !endpoint.closed_) {
        // The flow ended while datagrams waited (its session could not be
        // opened): they start over on a new flow, as later ones would.
        std::vector<StackUdpFlow::Pending> waiting = std::move(flow->pending_);
        flow->pending_ = {};
        flow->direct_ = true;
        for (StackUdpFlow::Pending& item : waiting) {
          endpoint.receive(item.p, flow->key_, item.destination);
        }
        return;
      }
      if (err || flow->Closed() || flow->pending_.empty()) {
        for (StackUdpFlow::Pending& item : flow->pending_) pbuf_free(item.p);
        flow->pending_ = {};
        flow->direct_ = true;
        return;
      }
      next = std::move(flow->pending_.front());
      flow->pending_.erase(flow->pending_.begin());
    }
    // The pbuf is ours until freed, so its payload can be read without the lock.
    handler->ReceiveTo(flow, payloadOf(next.p), next.destination);
    StackGuard guard;
    pbuf_free(next.p);
  }
}

IoResult UdpEndpoint::SendTo(const transport::NetAddress& app, const transport::NetAddress& source,
                             ConstBytes payload) {
  if (!source.IsIp() || source.Port() == 0) {
    return {0, Errorf("invalid source address {}", source.String())};
  }
  if (payload.size() > 0xffff - UDP_HLEN) return {0, Error::New("datagram too large")};
  ip_addr_t from = ToLwip(source.IpAddr());
  ip_addr_t to = ToLwip(app.IpAddr());
  if (IP_GET_TYPE(&from) != IP_GET_TYPE(&to)) {
    return {0, Errorf("cannot answer {} from {}", app.String(), source.String())};
  }
  StackGuard guard;
  if (closed_) return {0, kStackClosed};
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(payload.size()), PBUF_RAM);
  if (p == nullptr) return {0, Error::New("out of memory")};
  pbuf_take(p, payload.data(), static_cast<u16_t>(payload.size()));
  sender_->local_port = source.Port();
  err_t err = udp_sendto_if_src(sender_, p, &to, app.Port(), netif_, &from);
  pbuf_free(p);
  if (err != ERR_OK) return {0, Errorf("udp send failed: lwip error {}", static_cast<int>(err))};
  return {payload.size(), Error()};
}

}  // namespace korvel::network::lwip
