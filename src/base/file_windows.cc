/*
 * Does the file operations with the C runtime's descriptor calls, reporting failures as the
 * operation, the path and the runtime's errno. Each function closes the descriptor it opened
 * before returning. Permission modes passed by callers have no effect here.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>

#include "base/file.h"

// The C runtime's wide-character calls take the path as Windows keeps it
// (UTF-16), so any user name works. Files are opened in binary mode: text mode
// would turn every "\n" written into "\r\n".
namespace korvel {
namespace {

Error pathError(std::string_view op, const std::filesystem::path& path, int errnum) {
  return Error::FromErrno(std::string(op) + " " + PathToUtf8(path), errnum);
}

}  // namespace

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  // _O_NOINHERIT keeps the descriptor from being passed on to child processes.
  int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return pathError("open", path, errno);
  std::string content;
  char buf[16 * 1024];
  for (;;) {
    int n = ::_read(fd, buf, sizeof buf);
    if (n < 0) {
      // Taken before _close, which could change errno.
      Error err = pathError("read", path, errno);
      ::_close(fd);
      return err;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::_close(fd);
  return content;
}

Error WriteWholeFile(const std::filesystem::path& path, std::string_view data, int /*mode*/,
                     bool /*enforce_mode*/) {
  // The last argument matters only when the file is created; without _S_IWRITE the new file would
  // be marked read-only.
  int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
  if (fd < 0) return pathError("open", path, errno);
  Error err;
  while (!data.empty() && !err) {
    // _write returns an int, so a larger count could not be reported back. 3221225472 bytes go out
    // as 2147483647 and then 1073741825, if each call takes its whole chunk.
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size(), INT_MAX));
    int n = ::_write(fd, data.data(), chunk);
    if (n < 0) {
      err = pathError("write", path, errno);
    } else {
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // A failed close counts as a failed write, unless an earlier error is already held.
  if (::_close(fd) != 0 && !err) err = pathError("close", path, errno);
  return err;
}

Error CreatePrivateFile(const std::filesystem::path& path) {
  // Without _O_TRUNC an existing file keeps its content.
  int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
  if (fd < 0) return pathError("open", path, errno);
  ::_close(fd);
  return {};
}

Error MakeDirectoryPrivate(const std::filesystem::path&) { return {}; }

Error RemoveFile(const std::filesystem::path& path) {
  if (::_wremove(path.c_str()) != 0) return pathError("remove", path, errno);
  return {};
}

}  // namespace korvel
