/*
 * Keeps the server list as a JSON array in the data directory and supplies a built-in list when
 * the file gives none. Loading reads the text, then parses it entry by entry; a failure at either
 * step leads to the built-in list if there is a password, but just the failed read also saves that
 * list through SaveServers.
 */
#include "app/servers_file.h"

#include "app/data_dir.h"
#include "base/base64.h"

namespace korvel::app {
namespace {

constexpr char kServersFileName[] = "servers.json";

std::string shadowsocksKey(const std::string& password, int port, std::string_view tag) {
  // The user-info is the unpadded base64url of "method:password", so characters such as '@' or '/'
  // in a password cannot break up the URL.
  std::string user_info = Base64RawURLEncode("chacha20-ietf-poly1305:" + password);
  return fmt::format("ss://{}@127.0.0.1:{}#{}", user_info, port, tag);
}

// These keys must stay the same as those parseServers reads, or a saved value would not come back
// on loading.
Json toJson(const ServerConfig& s) {
  Json json = Json::object();
  json["id"] = s.ID;
  json["country"] = s.Country;
  json["flag"] = s.Flag;
  json["city"] = s.City;
  json["config"] = s.Config;
  json["isDefault"] = s.IsDefault;
  return json;
}

Result<std::vector<ServerConfig>> parseServers(std::string_view text) {
  auto parsed = JsonParse(text);
  if (!parsed.ok()) return parsed.error();
  std::vector<ServerConfig> servers;
  // Must come before the array test, which would turn null into a type error.
  if (parsed->is_null()) return servers;
  if (!parsed->is_array()) return JsonTypeError(*parsed, "value of type []ServerConfig");
  for (const Json& entry : *parsed) {
    // Declared inside the loop so that no value carries over from the previous entry.
    ServerConfig server;
    JsonObjectReader reader(entry, "ServerConfig");
    reader.String("id", server.ID);
    reader.String("country", server.Country);
    reader.String("flag", server.Flag);
    reader.String("city", server.City);
    reader.String("config", server.Config);
    reader.Bool("isDefault", server.IsDefault);
    // The reader holds on to its error, so one test covers all six fields. A single bad entry
    // fails the whole text, and the entries before it are dropped.
    if (reader.error()) return reader.error();
    servers.push_back(std::move(server));
  }
  return servers;
}

}  // namespace

std::vector<ServerConfig> DefaultServers(const std::string& server_password) {
  return {
      {"us-1", "USA", "\U0001F1FA\U0001F1F8", "New York",
       shadowsocksKey(server_password, 8388, "USA-Server"), true},
      {"nl-1", "Netherlands", "\U0001F1F3\U0001F1F1", "Amsterdam",
       shadowsocksKey(server_password, 8389, "NL-Server"), false},
      {"jp-1", "Japan", "\U0001F1EF\U0001F1F5", "Tokyo",
       shadowsocksKey(server_password, 8390, "JP-Premium"), false},
      {"de-1", "Germany", "\U0001F1E9\U0001F1EA", "Frankfurt",
       shadowsocksKey(server_password, 8391, "DE-Premium"), false},
  };
}

std::vector<ServerConfig> LoadServers(const std::filesystem::path& data_dir,
                                      const std::optional<std::string>& server_password) {
  auto content = ReadFile(data_dir / kServersFileName);
  if (!content.ok()) {
    if (!server_password) return {};
    std::vector<ServerConfig> defaults = DefaultServers(*server_password);
    (void)SaveServers(data_dir, defaults);
    return defaults;
  }
  auto servers = parseServers(*content);
  // Dereferencing gives an lvalue, so without std::move the list would be copied.
  if (servers.ok()) return std::move(*servers);
  if (!server_password) return {};
  return DefaultServers(*server_password);
}

Error SaveServers(const std::filesystem::path& data_dir, const std::vector<ServerConfig>& servers) {
  // Starting from an array makes an empty list come out as an array and not as null.
  Json json = Json::array();
  for (const ServerConfig& server : servers) json.push_back(toJson(server));
  return WritePrivateFile(data_dir / kServersFileName, JsonMarshalIndent(json));
}

}  // namespace korvel::app
