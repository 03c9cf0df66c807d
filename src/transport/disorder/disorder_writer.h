#pragma once

#include <cstdint>
#include <memory>

#include "base/io.h"
#include "transport/disorder/tcp_options.h"

namespace korvel::disorder {

// Sends write number `writesToDisorder` (0 for the first; every call counts, an
// empty one too) with a hop limit of 1 and restores the hop limit right after.
// The segments of that write die at the first router; the system's TCP resends
// them later with the normal hop limit, behind data written after them.
class disorderWriter final : public Writer {
 public:
  disorderWriter(std::shared_ptr<Writer> conn, std::shared_ptr<TCPOptions> tcpOptions,
                 int64_t writesToDisorder);

  IoResult Write(ConstBytes p) override;

 private:
  std::shared_ptr<Writer> conn_;
  std::shared_ptr<TCPOptions> tcpOptions_;
  int64_t writesToDisorder_;  // counts down per write; -1 once the chosen write is done
};

std::shared_ptr<Writer> NewWriter(std::shared_ptr<Writer> conn,
                                  std::shared_ptr<TCPOptions> tcpOptions, int64_t writesToDisorder);

}  // namespace korvel::disorder
