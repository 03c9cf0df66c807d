#pragma once

#include "base/error.h"
#include "base/io.h"

namespace korvel::network {

// Raw IP packets in and out: one Read or Write moves exactly one IPv4 or IPv6
// packet, without a link-layer header. Write takes the packets that come from
// the machine's applications; Read gives the packets to send back to them.
// After Close, Read reports the end of the stream and Write fails with
// kDeviceClosed.
class IPDevice : public Reader, public Writer {
 public:
  virtual Error Close() = 0;
  virtual int MTU() const = 0;
};

}  // namespace korvel::network
