#pragma once

#ifdef _WIN32

#include "base/error.h"

namespace korvel::platform::windows {

// Starts Winsock for the whole process on first use (WSAStartup, never undone:
// sockets may live until the process ends). Every call returns the first
// outcome.
Error StartWinsock();

// The POSIX errno number of a Winsock (or Win32) error code, so that callers
// recognise a refused or reset connection by the same number on every system;
// 0 for a code without one.
int PosixErrnoOf(int code);

// "op: text" with Winsock's own text for `code`, lower-case and without its
// final period like every other message, carrying PosixErrnoOf(code).
Error WinsockError(std::string_view op, int code);

}  // namespace korvel::platform::windows

#endif  // _WIN32
