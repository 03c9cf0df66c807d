/*
 * Gives socket error numbers fixed Linux wording first and leaves the other numbers to the C
 * runtime. The lookup in the table signals "not mine" with a null pointer, and that is the only
 * condition under which strerror is asked. The table hands out string literals, so nothing there
 * is allocated or freed.
 */
#include <cerrno>
#include <cstring>

#include "base/errno_text.h"

namespace korvel {
namespace {

// The C runtime knows texts only for the classic numbers below 43. The network ones,
// which the socket layer maps Winsock's codes to, get the texts they have on Linux.
const char* networkText(int errnum) {
  // The runtime gives ENOTSUP and EOPNOTSUPP different values, as it does EWOULDBLOCK and EAGAIN.
  // Both of the first pair can therefore be labels here; where two such names share one value, the
  // switch would not compile.
  switch (errnum) {
    case EADDRINUSE:
      return "Address already in use";
    case EADDRNOTAVAIL:
      return "Cannot assign requested address";
    case EAFNOSUPPORT:
      return "Address family not supported by protocol";
    case EALREADY:
      return "Operation already in progress";
    case ECANCELED:
      return "Operation canceled";
    case ECONNABORTED:
      return "Software caused connection abort";
    case ECONNREFUSED:
      return "Connection refused";
    case ECONNRESET:
      return "Connection reset by peer";
    case EDESTADDRREQ:
      return "Destination address required";
    case EHOSTUNREACH:
      return "No route to host";
    case EINPROGRESS:
      return "Operation now in progress";
    case EISCONN:
      return "Transport endpoint is already connected";
    case ELOOP:
      return "Too many levels of symbolic links";
    case EMSGSIZE:
      return "Message too long";
    case ENETDOWN:
      return "Network is down";
    case ENETRESET:
      return "Network dropped connection on reset";
    case ENETUNREACH:
      return "Network is unreachable";
    case ENOBUFS:
      return "No buffer space available";
    case ENOPROTOOPT:
      return "Protocol not available";
    case ENOTCONN:
      return "Transport endpoint is not connected";
    case ENOTSOCK:
      return "Socket operation on non-socket";
    case ENOTSUP:
      return "Operation not supported";
    case EOPNOTSUPP:
      return "Operation not supported";
    case EOVERFLOW:
      return "Value too large for defined data type";
    case EPROTONOSUPPORT:
      return "Protocol not supported";
    case EPROTOTYPE:
      return "Protocol wrong type for socket";
    case ETIMEDOUT:
      return "Connection timed out";
    case EWOULDBLOCK:
      return "Resource temporarily unavailable";
    // Null rather than a generic text, so that ordinary numbers such as ENOENT reach strerror.
    default:
      return nullptr;
  }
}

}  // namespace

std::string ErrnoText(int errnum) {
  // The table must come first: strerror returns some text even for numbers it does not know, so
  // its result could not show that a fallback is needed.
  if (const char* text = networkText(errnum)) return text;
  // Kept per thread by the C runtime.
  return std::strerror(errnum);
}

}  // namespace korvel
