#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "network/lwip/address_key.h"
#include "network/lwip/stack_handlers.h"

struct netif;
struct pbuf;
struct udp_pcb;

namespace korvel::network::lwip {

class UdpEndpoint;

// One application source address and port. Datagrams that arrive while the
// handler's Connect is still running wait in a short queue; after it they go
// straight to ReceiveTo on the stack's input path.
class StackUdpFlow final : public UDPFlow {
 public:
  static constexpr size_t kMaxPending = 64;

  StackUdpFlow(std::shared_ptr<UdpEndpoint> endpoint, AddressKey key);

  const transport::NetAddress& LocalAddr() const override { return local_; }
  IoResult WriteFrom(ConstBytes payload, const transport::NetAddress& source) override;
  Error Close() override;

  bool Closed() const { return closed_.load(); }
  // Marks the flow closed without touching the flow table (the endpoint closes).
  void MarkClosed() { closed_.store(true); }

 private:
  friend class UdpEndpoint;
  struct Pending {
    struct pbuf* p;
    transport::NetAddress destination;
  };

  std::shared_ptr<UdpEndpoint> endpoint_;
  AddressKey key_;
  transport::NetAddress local_;
  std::atomic<bool> closed_{false};
  // Guarded by the stack lock.
  bool direct_ = false;
  std::vector<Pending> pending_;
};

// The stack's UDP side: one endpoint that receives datagrams for every
// destination address and port, the flows keyed by application source, and
// the sending of answers from any source address and port.
class UdpEndpoint final : public std::enable_shared_from_this<UdpEndpoint> {
 public:
  // Stack lock held. Null when lwIP has no memory for the endpoint.
  static std::shared_ptr<UdpEndpoint> Open(struct netif* netif);
  // Stack lock held: closes every flow and removes the endpoint from lwIP.
  void Close();

  // Sends a datagram to the application at `app` from `source`. Takes the stack lock.
  IoResult SendTo(const transport::NetAddress& app, const transport::NetAddress& source,
                  ConstBytes payload);
  // Removes the flow from the table if it is still the one under its key.
  // Never takes the stack lock.
  void Forget(const AddressKey& key, const StackUdpFlow* flow);

 private:
  friend struct UdpEndpointCallbacks;
  void receive(struct pbuf* p, const AddressKey& source, const transport::NetAddress& destination);
  std::shared_ptr<StackUdpFlow> findOrCreate(const AddressKey& key, bool& created);
  static void setUp(StackUDPHandlerPtr handler, std::shared_ptr<StackUdpFlow> flow,
                    transport::NetAddress target);

  struct netif* netif_ = nullptr;
  struct udp_pcb* receiver_ = nullptr;
  struct udp_pcb* sender_ = nullptr;
  bool closed_ = false;  // stack lock
  std::mutex flowsMu_;   // innermost lock: nothing is called while it is held
  std::unordered_map<AddressKey, std::shared_ptr<StackUdpFlow>, AddressKeyHash> flows_;
};

}  // namespace korvel::network::lwip
