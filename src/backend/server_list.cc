/*
 * Turns the servers file into the JSON array that clients receive. Parsing stops at the first bad
 * entry and rejects the whole list, so no shortened list is returned; loading adds the file's path
 * to that error.
 */
#include "backend/server_list.h"

#include <fstream>
#include <sstream>

namespace korvel::backend {

Result<Json> ParseServerList(std::string_view text) {
  auto parsed = JsonParse(text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_array()) return Error::New("the server list must be a JSON array");
  Json list = Json::array();
  size_t index = 0;
  for (const Json& entry : *parsed) {
    // Counted before the checks, so the messages number the servers from 1.
    ++index;
    if (!entry.is_object()) return Errorf("server {}: not a JSON object", index);
    // A fresh object takes just the five checked members, which keeps anything else in the file
    // out of the reply.
    Json server = Json::object();
    for (const char* key : {"id", "country", "flag", "city", "config"}) {
      const Json* member = JsonMember(entry, key);
      if (member == nullptr || !member->is_string()) {
        return Errorf("server {}: \"{}\" must be a string", index, key);
      }
      server[key] = *member;
    }
    // Comes after the loop, which has shown "id" to be a string, as get_ref requires.
    if (server["id"].get_ref<const std::string&>().empty()) {
      return Errorf("server {}: \"id\" must not be empty", index);
    }
    list.push_back(std::move(server));
  }
  return list;
}

Result<Json> LoadServerList(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Errorf("cannot read {}", path);
  std::stringstream content;
  content << file.rdbuf();
  auto list = ParseServerList(content.str());
  if (!list.ok()) return Wrapf(list.error(), "{}", path);
  return list;
}

}  // namespace korvel::backend
