#include "cli/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace korvel::cli {

IoResult FdReader::Read(Bytes buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<size_t>(n), Error()};
    if (n == 0) return {0, kEndOfStream};
    if (errno != EINTR) return {0, Error::FromErrno("read", errno)};
  }
}

IoResult FdWriter::Write(ConstBytes buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, Error::FromErrno("write", errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, Error()};
}

}  // namespace korvel::cli
