#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace korvel::app {

// The per-user data directory: the user's configuration directory joined with
// "KorvelVPN", or "KorvelVPN" relative to the working directory when the
// configuration directory is unknown.
std::filesystem::path GetConfigDir();

// Creates the directory with its missing parents. The directory holds access
// keys, password hashes and the sign-in token, so it is made private to the
// user (0700).
Error CreateDataDir(const std::filesystem::path& dir);

// The whole content of a file.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Replaces the whole content of a file. A new file gets `mode`; an existing one
// keeps its own, as the user may have changed it.
Error WriteFile(const std::filesystem::path& path, std::string_view data, int mode);

// Replaces the whole content of a file that holds secrets: the file is readable
// by its owner only (0600), also when it already existed with wider access.
Error WritePrivateFile(const std::filesystem::path& path, std::string_view data);

}  // namespace korvel::app
