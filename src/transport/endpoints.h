/*
 * Pairs a dialer with a fixed address, so that callers can connect without naming a destination.
 * The stream and packet classes work alike: each connect call dials afresh with the stored address
 * and returns the dialer's result, error included, as it is.
 */
#pragma once

#include <string>
#include <utility>

#include "transport/interfaces.h"

namespace korvel::transport {

// Reaches a destination fixed in advance (a proxy server) through a dialer.
class StreamDialerEndpoint final : public StreamEndpoint {
 public:
  StreamDialerEndpoint(StreamDialerPtr dialer, std::string address)
      : Dialer(std::move(dialer)), Address(std::move(address)) {}
  Result<StreamConnPtr> ConnectStream(const Context& ctx) override {
    return Dialer->DialStream(ctx, Address);
  }

  // Must not be null by the time ConnectStream runs, which calls it without a check.
  StreamDialerPtr Dialer;
  std::string Address;
};

class PacketDialerEndpoint final : public PacketEndpoint {
 public:
  PacketDialerEndpoint(PacketDialerPtr dialer, std::string address)
      : Dialer(std::move(dialer)), Address(std::move(address)) {}
  Result<ConnPtr> ConnectPacket(const Context& ctx) override {
    return Dialer->DialPacket(ctx, Address);
  }

  PacketDialerPtr Dialer;
  std::string Address;
};

}  // namespace korvel::transport
