/*
 * Reads, writes, creates and removes files through raw descriptors, turning each failed call into
 * an error that names the operation and the path. A descriptor is opened and closed within the
 * same function on every path after a successful open. Since later calls may overwrite errno, it
 * is read before any cleanup.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file.h"

namespace korvel {
namespace {

Error pathError(std::string_view op, const std::filesystem::path& path, int errnum) {
  return Error::FromErrno(std::string(op) + " " + PathToUtf8(path), errnum);
}

Error writeAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    // A write may take fewer bytes than asked: if 60 of 100 are taken, the loop goes on with the
    // other 40. An interrupted call is simply repeated.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  std::string content;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close, which could change errno.
      Error err = pathError("read", path, errno);
      ::close(fd);
      return err;
    }
    // Zero bytes mark the end, so the file's size need not be known beforehand.
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

Error WriteWholeFile(const std::filesystem::path& path, std::string_view data, int mode,
                     bool enforce_mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return pathError("open", path, errno);
  Error err;
  // Open applies the mode only to a new file, and the umask may reduce it. Setting it on the
  // descriptor before writing means the data goes in only once the mode is right.
  if (enforce_mode && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    err = pathError("chmod", path, errno);
  }
  if (!err) err = writeAll(fd, data, path);
  // Close can report a delayed write failure, but an earlier error takes precedence.
  if (::close(fd) != 0 && !err) err = pathError("close", path, errno);
  return err;
}

Error CreatePrivateFile(const std::filesystem::path& path) {
  // There is no O_TRUNC, so existing content stays.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return pathError("open", path, errno);
  // An existing file keeps its old mode through open, so it is narrowed here.
  int rc = ::fchmod(fd, 0600);
  int saved = errno;
  ::close(fd);
  if (rc != 0) return pathError("chmod", path, saved);
  return {};
}

Error MakeDirectoryPrivate(const std::filesystem::path& dir) {
  if (::chmod(dir.c_str(), 0700) != 0) return pathError("chmod", dir, errno);
  return {};
}

Error RemoveFile(const std::filesystem::path& path) {
  if (std::remove(path.c_str()) != 0) return pathError("remove", path, errno);
  return {};
}

}  // namespace korvel
