#pragma once

#include <cstdint>

namespace korvel::platform {

// The system's handle of a socket: a descriptor on POSIX systems, a SOCKET on
// Windows (a pointer-sized handle that no int can hold in general).
#ifdef _WIN32
using NativeSocket = uintptr_t;
#else
using NativeSocket = int;
#endif

}  // namespace korvel::platform
