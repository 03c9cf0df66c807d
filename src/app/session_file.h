#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace korvel::app {

// The saved sign-in of session.json.
struct Session {
  std::string Token;  // "token"
  std::string Email;  // "email"
};

// The data directory joined with "session.json".
std::filesystem::path getSessionPath(const std::filesystem::path& data_dir);

// Reads session.json; fails when it cannot be read or does not parse.
Result<Session> ReadSession(const std::filesystem::path& data_dir);

// Writes {"token":…,"email":…} on one line, no final line end, mode 0600.
Error WriteSession(const std::filesystem::path& data_dir, const Session& session);

// Removes session.json.
Error RemoveSession(const std::filesystem::path& data_dir);

}  // namespace korvel::app
