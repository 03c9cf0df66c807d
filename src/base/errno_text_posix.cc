/*
 * Fetches the text with the GNU strerror_r, whose returned pointer need not be buf.
 */
#include <cstring>

#include "base/errno_text.h"

namespace korvel {

std::string ErrnoText(int errnum) {
  char buf[256];
  return strerror_r(errnum, buf, sizeof buf);
}

}  // namespace korvel
