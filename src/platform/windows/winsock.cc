/*
 * Starts Winsock once per process and turns its error codes into Error values. A failure goes
 * through WinsockError, which takes the text from the system and the number from PosixErrnoOf, so
 * the message stays Windows' own while the number can be compared on every platform.
 */
#ifdef _WIN32

#include "platform/windows/winsock.h"

#include <cerrno>

#include "platform/socket_headers.h"
#include "platform/windows/system_text.h"

namespace korvel::platform::windows {

Error StartWinsock() {
  // A local static is initialised once even when several threads arrive together; the others wait
  // and then get the same outcome.
  static const Error outcome = [] {
    WSADATA data;
    int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
    // WSAStartup returns its error code directly, as WSAGetLastError cannot be relied on before
    // Winsock has started.
    return rc == 0 ? Error() : WinsockError("WSAStartup", rc);
  }();
  return outcome;
}

int PosixErrnoOf(int code) {
  switch (code) {
    case WSAEINTR: return EINTR;
    case WSAEBADF: return EBADF;
    case WSAEACCES: return EACCES;
    case WSAEFAULT: return EFAULT;
    case WSAEINVAL: return EINVAL;
    case WSAEMFILE: return EMFILE;
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAEALREADY: return EALREADY;
    case WSAENOTSOCK: return ENOTSOCK;
    case WSAEDESTADDRREQ: return EDESTADDRREQ;
    case WSAEMSGSIZE: return EMSGSIZE;
    case WSAEPROTOTYPE: return EPROTOTYPE;
    case WSAENOPROTOOPT: return ENOPROTOOPT;
    case WSAEPROTONOSUPPORT: return EPROTONOSUPPORT;
    case WSAEOPNOTSUPP: return EOPNOTSUPP;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    // Shares the number of the address-family error, so callers have one value to test for both.
    case WSAEPFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAENETDOWN: return ENETDOWN;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAENETRESET: return ENETRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEISCONN: return EISCONN;
    case WSAENOTCONN: return ENOTCONN;
    // Sending after a shutdown is reported as EPIPE on POSIX systems.
    case WSAESHUTDOWN: return EPIPE;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAELOOP: return ELOOP;
    case WSAENAMETOOLONG: return ENAMETOOLONG;
    case WSAEHOSTDOWN: return EHOSTUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    default: return 0;
  }
}

Error WinsockError(std::string_view op, int code) {
  std::string text = SystemError(static_cast<unsigned long>(code)).Message();
  // Removes one final period, so "The specified module could not be found." can stand inside a
  // longer message.
  if (!text.empty() && text.back() == '.') text.pop_back();
  return Error::FromErrno(op, PosixErrnoOf(code), text);
}

}  // namespace korvel::platform::windows

#endif  // _WIN32
