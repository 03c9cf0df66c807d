#pragma once

#include <string_view>

#include "base/io.h"

namespace korvel::shadowsocks {

// OpenSSL's EVP_BytesToKey with MD5, one iteration and no salt:
// D1 = MD5(secret), Dk = MD5(Dk-1 || secret), concatenated and cut to out.size().
void evpBytesToKeyMd5(std::string_view secret, Bytes out);

// HKDF (RFC 5869) with SHA-1, filling `out` (at most 255 * 20 bytes).
void hkdfSha1(ConstBytes ikm, ConstBytes salt, std::string_view info, Bytes out);

}  // namespace korvel::shadowsocks
