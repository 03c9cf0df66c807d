#pragma once

#include <memory>

#include "base/error.h"
#include "base/result.h"
#include "platform/tun/wintun_api.h"

namespace korvel::platform::tun {

// The closed state of a tunnel device as the system can wait for it: once fired
// it stays fired, and it ends every wait for packets, current or later.
class CloseSignal {
 public:
  static Result<std::unique_ptr<CloseSignal>> Create();
  ~CloseSignal();
  CloseSignal(const CloseSignal&) = delete;
  CloseSignal& operator=(const CloseSignal&) = delete;

  void Fire();
  // Blocks until `packets_ready` is signalled or the signal fires. Fails only
  // when waiting itself fails.
  Error WaitForPackets(ReadWaitEvent packets_ready);

 private:
#ifdef _WIN32
  explicit CloseSignal(void* event) : event_(event) {}
  void* event_;
#else
  explicit CloseSignal(int fd) : fd_(fd) {}
  int fd_;
#endif
};

}  // namespace korvel::platform::tun
