/*
 * Locates and creates the per-user data directory, and hands file reads and writes to the base
 * file helpers. The two writers differ in the mode and in whether it is forced on a file that
 * already exists.
 */
#include "app/data_dir.h"

#include "base/file.h"
#include "platform/user_config_dir.h"

namespace korvel::app {
namespace {

constexpr std::string_view kDataDirName = "KorvelVPN";

}  // namespace

std::filesystem::path GetConfigDir() { return platform::UserConfigDir() / kDataDirName; }

Error CreateDataDir(const std::filesystem::path& dir) {
  std::error_code ec;
  // A directory that already exists sets no error, so a repeated call still reaches the step that
  // makes it private.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("mkdir {}: {}", PathToUtf8(dir), ec.message());
  return MakeDirectoryPrivate(dir);
}

Result<std::string> ReadFile(const std::filesystem::path& path) { return ReadWholeFile(path); }

Error WriteFile(const std::filesystem::path& path, std::string_view data, int mode) {
  return WriteWholeFile(path, data, mode, /*enforce_mode=*/false);
}

Error WritePrivateFile(const std::filesystem::path& path, std::string_view data) {
  return WriteWholeFile(path, data, 0600, /*enforce_mode=*/true);
}

}  // namespace korvel::app
