#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace korvel {

// Paths are UTF-8 text everywhere in the program. On Windows a path is UTF-16
// underneath, and path::string() would go through the ANSI code page, which
// mangles a user name outside it; convert with these instead.
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string PathToUtf8(const std::filesystem::path& path);

// The whole content of a file. Errors read "open PATH: no such file or directory".
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// Replaces the whole content of a file, creating it when missing. A new file gets
// `mode`; with `enforce_mode` an existing file is set to it too.
//
// Windows has no permission bits: files inherit the protection of their folder,
// which for the user's profile (AppData) admits only the user, the system and
// administrators, so the mode is not applied there.
Error WriteWholeFile(const std::filesystem::path& path, std::string_view data, int mode,
                     bool enforce_mode);

// Creates the file when missing, readable by its owner only (see WriteWholeFile
// for Windows), and leaves any content alone.
Error CreatePrivateFile(const std::filesystem::path& path);

// Restricts a directory to its owner (0700; nothing to do on Windows, as above).
Error MakeDirectoryPrivate(const std::filesystem::path& dir);

// Deletes a file. Errors read "remove PATH: no such file or directory".
Error RemoveFile(const std::filesystem::path& path);

}  // namespace korvel
