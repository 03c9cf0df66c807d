#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"

namespace korvel::backend {

// Reads the servers file: a JSON array of objects with the string members "id",
// "country", "flag", "city" and "config" (other members, such as those of the
// app's servers.json, are ignored). Returns the list as GET /servers sends it.
Result<Json> LoadServerList(const std::string& path);

// The same for a text already read.
Result<Json> ParseServerList(std::string_view text);

}  // namespace korvel::backend
