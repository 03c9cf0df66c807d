#include "cli/fd_io.h"

#include <unistd.h>

#include <cerrno>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace korvel::cli {
namespace {

// The C runtime of Windows opens the standard streams in text mode, which would turn
// "\n" into "\r\n" and end the input at a Ctrl-Z byte; the streams carry raw bytes.
void useBinaryMode(int fd) {
#ifdef _WIN32
  _setmode(fd, _O_BINARY);
#else
  (void)fd;
#endif
}

}  // namespace

FdReader::FdReader(int fd) : fd_(fd) { useBinaryMode(fd); }

FdWriter::FdWriter(int fd) : fd_(fd) { useBinaryMode(fd); }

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
