/*
 * Keeps the backend URL in a JSON file in the data directory: LoadConfig reads it back field by
 * field, and SaveConfig writes it, also on behalf of LoadConfig when the file cannot be read.
 */
#include "app/config_file.h"

#include "app/data_dir.h"
#include "base/json.h"

namespace korvel::app {
namespace {

constexpr char kConfigFileName[] = "config.json";

}  // namespace

Result<Config> LoadConfig(const std::filesystem::path& data_dir) {
  auto content = ReadFile(data_dir / kConfigFileName);
  if (!content.ok()) {
    Config defaults{kDefaultBackendURL};
    (void)SaveConfig(data_dir, defaults);
    return defaults;
  }
  auto parsed = JsonParse(*content);
  if (!parsed.ok()) return parsed.error();
  Config config;
  JsonObjectReader reader(*parsed, "Config");
  reader.String("backend_url", config.BackendURL);
  if (reader.error()) return reader.error();
  return config;
}

Error SaveConfig(const std::filesystem::path& data_dir, const Config& config) {
  Json json = Json::object();
  // The key must match the one LoadConfig reads.
  json["backend_url"] = config.BackendURL;
  return WriteFile(data_dir / kConfigFileName, JsonMarshalIndent(json), 0644);
}

}  // namespace korvel::app
