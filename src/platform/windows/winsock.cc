#ifdef _WIN32

#include "platform/windows/winsock.h"

#include <cerrno>

#include "platform/socket_headers.h"
#include "platform/windows/system_text.h"

namespace korvel::platform::windows {

Error StartWinsock() {
  static const Error outcome = [] {
    WSADATA data;
    int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
    return rc == 0 ? Error() : WinsockError("WSAStartup", rc);
  }();
  return outcome;
}

int PosixErrnoOf(int code) {
  static constexpr struct {
    int wsa;
    int posix;
  } kTable[] = {
      {WSAEINTR, EINTR},
      {WSAEBADF, EBADF},
      {WSAEACCES, EACCES},
      {WSAEFAULT, EFAULT},
      {WSAEINVAL, EINVAL},
      {WSAEMFILE, EMFILE},
      {WSAEWOULDBLOCK, EWOULDBLOCK},
      {WSAEINPROGRESS, EINPROGRESS},
      {WSAEALREADY, EALREADY},
      {WSAENOTSOCK, ENOTSOCK},
      {WSAEDESTADDRREQ, EDESTADDRREQ},
      {WSAEMSGSIZE, EMSGSIZE},
      {WSAEPROTOTYPE, EPROTOTYPE},
      {WSAENOPROTOOPT, ENOPROTOOPT},
      {WSAEPROTONOSUPPORT, EPROTONOSUPPORT},
      {WSAEOPNOTSUPP, EOPNOTSUPP},
      {WSAEAFNOSUPPORT, EAFNOSUPPORT},
      {WSAEPFNOSUPPORT, EAFNOSUPPORT},
      {WSAEADDRINUSE, EADDRINUSE},
      {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
      {WSAENETDOWN, ENETDOWN},
      {WSAENETUNREACH, ENETUNREACH},
      {WSAENETRESET, ENETRESET},
      {WSAECONNABORTED, ECONNABORTED},
      {WSAECONNRESET, ECONNRESET},
      {WSAENOBUFS, ENOBUFS},
      {WSAEISCONN, EISCONN},
      {WSAENOTCONN, ENOTCONN},
      {WSAESHUTDOWN, EPIPE},
      {WSAETIMEDOUT, ETIMEDOUT},
      {WSAECONNREFUSED, ECONNREFUSED},
      {WSAELOOP, ELOOP},
      {WSAENAMETOOLONG, ENAMETOOLONG},
      {WSAEHOSTDOWN, EHOSTUNREACH},
      {WSAEHOSTUNREACH, EHOSTUNREACH},
  };
  for (const auto& entry : kTable) {
    if (entry.wsa == code) return entry.posix;
  }
  return 0;
}

Error WinsockError(std::string_view op, int code) {
  std::string text = SystemError(static_cast<unsigned long>(code)).Message();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return Error::FromErrno(op, PosixErrnoOf(code), text);
}

}  // namespace korvel::platform::windows

#endif  // _WIN32
