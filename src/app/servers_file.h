#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace korvel::app {

// One entry of servers.json.
struct ServerConfig {
  std::string ID;          // "id"
  std::string Country;     // "country"
  std::string Flag;        // "flag": an emoji, written as raw UTF-8
  std::string City;        // "city"
  std::string Config;      // "config": the config URL that reaches the server
  bool IsDefault = false;  // "isDefault"
};

// The built-in servers, whose access keys carry `server_password`.
std::vector<ServerConfig> DefaultServers(const std::string& server_password);

// Reads servers.json from the data directory.
// - Missing or unreadable: the built-in servers, also written to the file (a
//   write error is ignored).
// - Parsed: exactly what the file holds ("[]" and "null" give no entries).
// - Damaged: the built-in servers; the file is left as it is.
// Without a server password (nullopt) the built-in servers cannot be reached, so
// none are offered in their place and nothing is written: a later start with
// the password then writes working keys.
std::vector<ServerConfig> LoadServers(const std::filesystem::path& data_dir,
                                      const std::optional<std::string>& server_password);

// Writes servers.json: indented by two blanks, no final line end. The file holds
// the servers' access keys, so it is readable by its owner only.
Error SaveServers(const std::filesystem::path& data_dir, const std::vector<ServerConfig>& servers);

}  // namespace korvel::app
