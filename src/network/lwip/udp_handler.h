#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "network/lwip/address_key.h"
#include "network/lwip/stack_handlers.h"
#include "network/packet_proxy.h"

namespace korvel::network::lwip {

class udpConnResponseWriter;

// Carries the stack's UDP flows through the packet proxy: one session per
// application source address and port, opened on its first datagram and shared
// by every destination that source talks to.
class udpHandler final : public StackUDPHandler, public std::enable_shared_from_this<udpHandler> {
 public:
  explicit udpHandler(PacketProxyPtr proxy) : proxy_(std::move(proxy)) {}

  // Sessions are opened on the first datagram instead.
  Error Connect(const UDPFlowPtr& flow, const transport::NetAddress& target) override;
  Error ReceiveTo(const UDPFlowPtr& flow, ConstBytes payload,
                  const transport::NetAddress& destination) override;

  // Closes the flow and its session and forgets the session; returns the
  // flow's close result. Never takes the stack lock.
  Error closeSession(const UDPFlowPtr& flow);

 private:
  struct Entry {
    std::weak_ptr<UDPFlow> flow;  // identifies the flow without keeping it alive
    std::shared_ptr<PacketRequestSender> sender;
  };

  // The session of this very flow; none for an entry of an earlier flow from
  // the same source.
  std::shared_ptr<PacketRequestSender> sessionOf(const AddressKey& key, const UDPFlowPtr& flow);
  Result<std::shared_ptr<PacketRequestSender>> newSession(
      const std::shared_ptr<udpConnResponseWriter>& writer);
  // Puts a new session in the map and returns the sender to send with, or
  // kDeviceClosed when the session ended before it could be stored.
  Result<std::shared_ptr<PacketRequestSender>> storeSession(
      const AddressKey& key, const UDPFlowPtr& flow, std::shared_ptr<PacketRequestSender> sender,
      udpConnResponseWriter& writer);

  // Guards only `senders_`. It may be taken with the stack lock held, never the
  // other way round.
  std::mutex mu_;
  PacketProxyPtr proxy_;
  // Keyed by the flow's application-side address and port.
  std::unordered_map<AddressKey, Entry, AddressKeyHash> senders_;
};

std::shared_ptr<udpHandler> newUDPHandler(PacketProxyPtr proxy);

// Delivers one session's answers into its flow.
class udpConnResponseWriter final : public PacketResponseReceiver {
 public:
  udpConnResponseWriter(UDPFlowPtr conn, std::shared_ptr<udpHandler> h)
      : conn_(std::move(conn)), h_(std::move(h)) {}

  IoResult WriteFrom(ConstBytes payload, const transport::NetAddress& source) override;
  // The first call tears the session down; later ones fail with kDeviceClosed.
  Error Close() override;

  bool Closed() const { return closed_.load(); }
  // Marks the writer closed without tearing anything down, for a session that
  // is dropped while its flow lives on; false when Close got there first.
  bool Detach() { return !closed_.exchange(true); }

 private:
  std::atomic<bool> closed_{false};
  UDPFlowPtr conn_;
  std::shared_ptr<udpHandler> h_;
};

}  // namespace korvel::network::lwip
