#include "app/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace korvel::app {
namespace {

constexpr std::string_view kDataDirName = "KorvelVPN";

// The user's configuration directory as the XDG base directory rules give it:
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; empty when
// neither is known.
std::filesystem::path userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home) / ".config";
  return {};
}

Error writeAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write " + path.string(), errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error writeFile(const std::filesystem::path& path, std::string_view data, mode_t mode,
                bool enforce_mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno("open " + path.string(), errno);
  Error err;
  if (enforce_mode && ::fchmod(fd, mode) != 0)
    err = Error::FromErrno("chmod " + path.string(), errno);
  if (!err) err = writeAll(fd, data, path);
  if (::close(fd) != 0 && !err) err = Error::FromErrno("close " + path.string(), errno);
  return err;
}

}  // namespace

std::filesystem::path GetConfigDir() { return userConfigDir() / kDataDirName; }

Error CreateDataDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("mkdir {}: {}", dir.string(), ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) return Error::FromErrno("chmod " + dir.string(), errno);
  return {};
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open " + path.string(), errno);
  std::string content;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Error::FromErrno("read " + path.string(), errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

Error WriteFile(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  return writeFile(path, data, mode, /*enforce_mode=*/false);
}

Error WritePrivateFile(const std::filesystem::path& path, std::string_view data) {
  return writeFile(path, data, 0600, /*enforce_mode=*/true);
}

}  // namespace korvel::app
