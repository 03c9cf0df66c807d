#pragma once

#include <cstddef>

namespace korvel::network::lwip {

// Bytes of lwIP's freed blocks kept for reuse: memory held for later, not for
// anything in progress, like the buffer pools' idle buffers.
size_t IdleStackBlockBytes();

}  // namespace korvel::network::lwip
