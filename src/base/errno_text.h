#pragma once

#include <string>

namespace korvel {

// The system's text for a POSIX error number ("Connection refused"), the same on
// every system for the numbers the program uses.
std::string ErrnoText(int errnum);

}  // namespace korvel
