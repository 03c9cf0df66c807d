/*
 * Defines the two shared error values for an empty receive ring and a full send ring.
 */
#include "platform/tun/wintun_api.h"

namespace korvel::platform::tun {

const Error kNoMoreItems = Error::New("no more data is available");
const Error kSendRingFull = Error::New("send ring full");

}  // namespace korvel::platform::tun
