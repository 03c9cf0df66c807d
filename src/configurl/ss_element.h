#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "configurl/element_url.h"
#include "configurl/provider_container.h"
#include "transport/shadowsocks/cipher.h"

namespace korvel::configurl {

// What one `ss` element (a Shadowsocks access key) says.
struct ShadowsocksConfig {
  std::string serverAddress;  // host and port as written in the key
  shadowsocks::EncryptionKeyPtr cryptoKey;
  std::vector<uint8_t> prefix;  // start of every stream salt; empty for none
};

// Reads a key in SIP002 form, falling back to the legacy all-base64 form; when
// both fail, the legacy reading's error is reported.
Result<ShadowsocksConfig> parseShadowsocksURL(const ElementURL& url);
Result<ShadowsocksConfig> parseShadowsocksSIP002URL(const ElementURL& url);
Result<ShadowsocksConfig> parseShadowsocksLegacyBase64URL(const ElementURL& url);

// Each code point (at most 255) of the UTF-8 text becomes one prefix byte.
Result<std::vector<uint8_t>> parseStringPrefix(std::string_view text);

// Registers the `ss` stream dialer, packet dialer and packet listener.
void RegisterShadowsocksElement(ProviderContainer& container);

}  // namespace korvel::configurl
