/*
 * Loads OpenSSL's default root locations into a store and discards any errors.
 */
#include <openssl/err.h>

#include "transport/tls/platform_roots.h"

namespace korvel::tls {

void AddPlatformRoots(X509_STORE* store) {
  X509_STORE_set_default_paths(store);
  ERR_clear_error();
}

}  // namespace korvel::tls
