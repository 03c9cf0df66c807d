#pragma once

#include <cstdint>

#include "base/error.h"

namespace korvel::socks5 {

// A SOCKS reply code as an error: the fixed message of codes 1 to 8, else
// "reply code N". Codes 1 to 8 are sentinels, so callers can test them with Is.
Error ReplyCodeError(uint8_t code);

extern const Error kGeneralFailure;           // 1
extern const Error kConnectionNotAllowed;     // 2
extern const Error kNetworkUnreachable;       // 3
extern const Error kHostUnreachable;          // 4
extern const Error kConnectionRefused;        // 5
extern const Error kTtlExpired;               // 6
extern const Error kCommandNotSupported;      // 7
extern const Error kAddressTypeNotSupported;  // 8

}  // namespace korvel::socks5
