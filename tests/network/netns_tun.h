#pragma once

#include <string>

#include "base/io.h"
#include "base/result.h"

namespace korvel::network::testing {

// A Linux TUN device (IFF_TUN | IFF_NO_PI: raw IP packets, no header), created
// in the caller's network namespace. Test support until the product's own TUN
// layer is wired to the device.
class LinuxTun final : public Writer {
 public:
  static Result<std::unique_ptr<LinuxTun>> Open(const std::string& name);
  ~LinuxTun() override;

  // One packet per call.
  IoResult Write(ConstBytes packet) override;
  // Waits for one packet, or returns the end of the stream once Wake was called.
  IoResult Read(Bytes buf);
  void Wake();
  // Clears a Wake, so the device can be read again.
  void ResetWake();

 private:
  LinuxTun(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
  int fd_;
  int wakeFd_;
};

}  // namespace korvel::network::testing
