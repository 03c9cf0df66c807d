#pragma once

#include <cstdint>

#include "transport/shadowsocks/cipher.h"

namespace korvel::fuzz {

// Fixed keys of the four ciphers, so that a harness can seal what it wants the
// code under test to open; `which` picks the cipher (any value). The wrong key
// has the same cipher and another password.
shadowsocks::EncryptionKeyPtr FixedKey(uint8_t which);
shadowsocks::EncryptionKeyPtr WrongKey(uint8_t which);

}  // namespace korvel::fuzz
