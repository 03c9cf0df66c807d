#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/json.h"

namespace korvel::app {

// The signed-in user as the page sees it.
struct User {
  std::string ID;     // "id"
  std::string Email;  // "email"
  // "createdAt"; none is the zero time, written "0001-01-01T00:00:00Z".
  std::optional<std::chrono::system_clock::time_point> CreatedAt;
};

// RFC 3339 text in UTC with the fraction of a second trimmed of trailing zeros,
// e.g. "2024-05-01T12:34:56.5Z"; the zero time for none.
std::string FormatTimestamp(const std::optional<std::chrono::system_clock::time_point>& t);

// {"id":…,"email":…,"createdAt":…}
Json UserToJson(const User& user);

}  // namespace korvel::app
