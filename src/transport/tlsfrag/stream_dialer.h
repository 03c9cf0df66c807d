#pragma once

#include <cstdint>

#include "transport/interfaces.h"

namespace korvel::tlsfrag {

// Wraps `conn` so that its first TLS handshake record is sent as two records: the
// first carries `splitLen` payload bytes when splitLen > 0; when splitLen < 0 the
// second carries the last |splitLen| bytes. Reads, addresses and deadlines go to
// `conn`. Header bytes still held (fewer than 5 were written) are sent before a
// half-close or close reaches `conn`.
Result<transport::StreamConnPtr> WrapConnFixedLen(transport::StreamConnPtr conn, int64_t splitLen);

// A dialer whose connections are wrapped by WrapConnFixedLen; with splitLen 0,
// `base` itself. Error: "base dialer must not be nil".
Result<transport::StreamDialerPtr> NewFixedLenStreamDialer(transport::StreamDialerPtr base,
                                                           int64_t splitLen);

}  // namespace korvel::tlsfrag
