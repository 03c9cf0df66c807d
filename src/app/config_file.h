#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace korvel::app {

// The backend on the local machine; used when config.json is missing or names
// no backend.
inline constexpr char kDefaultBackendURL[] = "http://localhost:8080";

// The settings of config.json.
struct Config {
  std::string BackendURL;  // "backend_url"
};

// Reads config.json from the data directory. When it cannot be read, the
// defaults are written (a write error is ignored) and returned. A file that does
// not parse yields the parse error and is left alone.
Result<Config> LoadConfig(const std::filesystem::path& data_dir);

// Writes config.json: indented by two blanks, no final line end, mode 0644.
Error SaveConfig(const std::filesystem::path& data_dir, const Config& config);

}  // namespace korvel::app
