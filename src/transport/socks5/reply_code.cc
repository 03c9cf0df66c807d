/*
 * Turns the failure code of a SOCKS5 reply into an error, sharing one constant per known code so
 * that callers compare against the same object the switch returns. Success has no case here, so a
 * caller must rule out code 0 first, as request does.
 */
#include "transport/socks5/reply_code.h"

namespace korvel::socks5 {

const Error kGeneralFailure = Error::New("general SOCKS server failure");
const Error kConnectionNotAllowed = Error::New("connection not allowed by ruleset");
const Error kNetworkUnreachable = Error::New("network unreachable");
const Error kHostUnreachable = Error::New("host unreachable");
const Error kConnectionRefused = Error::New("connection refused");
const Error kTtlExpired = Error::New("TTL expired");
const Error kCommandNotSupported = Error::New("command not supported");
const Error kAddressTypeNotSupported = Error::New("address type not supported");

Error ReplyCodeError(uint8_t code) {
  switch (code) {
    case 1:
      return kGeneralFailure;
    case 2:
      return kConnectionNotAllowed;
    case 3:
      return kNetworkUnreachable;
    case 4:
      return kHostUnreachable;
    case 5:
      return kConnectionRefused;
    case 6:
      return kTtlExpired;
    case 7:
      return kCommandNotSupported;
    case 8:
      return kAddressTypeNotSupported;
    // Keeps the number for the caller: 9 gives "reply code 9", which matches none of the constants
    // above.
    default:
      return Errorf("reply code {}", code);
  }
}

}  // namespace korvel::socks5
