#include "network/lwip/stack_lock.h"

namespace korvel::network::lwip {

std::mutex& StackGuard::mutex() {
  static std::mutex* mu = new std::mutex;  // lives as long as lwIP's global state
  return *mu;
}

}  // namespace korvel::network::lwip
