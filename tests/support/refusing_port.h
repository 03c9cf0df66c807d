#pragma once

#include <string>

#include "platform/native_socket.h"

namespace korvel::testing {

// A TCP port on 127.0.0.1 that refuses connections: a socket bound there that
// never listens. A connect fails at once, no other process can take the port
// while this lives, and nothing outside this machine is ever addressed.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  platform::NativeSocket socket_{};
  bool open_ = false;
  int port_ = 0;
};

}  // namespace korvel::testing
