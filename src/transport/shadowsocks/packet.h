#pragma once

#include "base/io.h"
#include "base/result.h"
#include "transport/shadowsocks/cipher.h"
#include "transport/shadowsocks/salt.h"

namespace korvel::shadowsocks {

// Seals one datagram into `dst`: a fresh salt, then `plaintext` sealed under the
// salt's sub-key with the all-zero nonce, then the tag. `plaintext` may already
// sit at dst[SaltSize():]. Fails with kShortBuffer when the whole does not fit.
Result<Bytes> PackSalt(Bytes dst, ConstBytes plaintext, const EncryptionKey& key,
                       SaltGenerator& salt_generator);

// Opens one datagram. With an empty `dst` it is opened in place and the
// plaintext is a part of `packet`; otherwise the plaintext is written to `dst`.
// Errors: "short packet" (shorter than the salt), kUnexpectedEOF (no room for the
// tag), kShortBuffer (`dst` too small), or the AEAD's authentication error.
Result<Bytes> Unpack(Bytes dst, Bytes packet, const EncryptionKey& key);

}  // namespace korvel::shadowsocks
