#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "transport/interfaces.h"
#include "transport/shadowsocks/cipher.h"
#include "transport/shadowsocks/salt.h"

namespace korvel::shadowsocks {

// Opens Shadowsocks streams: each DialStream connects to the server through the
// endpoint and asks it to connect on to the destination.
class StreamDialer final : public transport::StreamDialer {
 public:
  static constexpr Duration kDefaultClientDataWait = std::chrono::milliseconds(10);

  StreamDialer(transport::StreamEndpointPtr endpoint, EncryptionKeyPtr key);

  // None means random salts.
  void SetSaltGenerator(SaltGeneratorPtr generator) { salt_generator_ = std::move(generator); }
  // How long the destination address waits for the caller's first data so that
  // both leave in one packet.
  void SetClientDataWait(Duration wait) { client_data_wait_ = wait; }

  Result<transport::StreamConnPtr> DialStream(const Context& ctx,
                                              std::string_view address) override;

 private:
  transport::StreamEndpointPtr endpoint_;
  EncryptionKeyPtr key_;
  SaltGeneratorPtr salt_generator_;
  Duration client_data_wait_ = kDefaultClientDataWait;
};

Result<std::shared_ptr<StreamDialer>> NewStreamDialer(transport::StreamEndpointPtr endpoint,
                                                      EncryptionKeyPtr key);

}  // namespace korvel::shadowsocks
