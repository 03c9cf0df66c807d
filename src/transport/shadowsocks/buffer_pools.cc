/*
 * Creates each pool on first use and never destroys it, so code that runs during process exit can
 * still use it.
 */
#include "transport/shadowsocks/buffer_pools.h"

namespace korvel::shadowsocks {

Pool& StreamPool() {
  static Pool* const pool = new Pool(kStreamBufferSize);  // shared until exit
  return *pool;
}

Pool& DatagramPool() {
  static Pool* const pool = new Pool(kDatagramBufferSize);
  return *pool;
}

Pool& BatchPool() {
  static Pool* const pool = new Pool(kBatchBufferSize);
  return *pool;
}

}  // namespace korvel::shadowsocks
