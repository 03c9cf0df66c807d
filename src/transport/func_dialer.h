/*
 * Adapts plain functions to the dialer interfaces: each class keeps one function, forwards the
 * context and address to it and returns its result unchanged. The function must not be empty,
 * since calling an empty std::function throws std::bad_function_call. Whatever it captures is
 * shared by all calls made through the same dialer.
 */
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "transport/interfaces.h"

namespace korvel::transport {

using DialStreamFunc = std::function<Result<StreamConnPtr>(const Context&, std::string_view)>;
using DialPacketFunc = std::function<Result<ConnPtr>(const Context&, std::string_view)>;

// A StreamDialer made of a function, for wrapping transports that need no type
// of their own.
class FuncStreamDialer final : public StreamDialer {
 public:
  explicit FuncStreamDialer(DialStreamFunc dial) : dial_(std::move(dial)) {}
  Result<StreamConnPtr> DialStream(const Context& ctx, std::string_view address) override {
    return dial_(ctx, address);
  }

 private:
  DialStreamFunc dial_;
};

class FuncPacketDialer final : public PacketDialer {
 public:
  explicit FuncPacketDialer(DialPacketFunc dial) : dial_(std::move(dial)) {}
  Result<ConnPtr> DialPacket(const Context& ctx, std::string_view address) override {
    return dial_(ctx, address);
  }

 private:
  DialPacketFunc dial_;
};

}  // namespace korvel::transport
