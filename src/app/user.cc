#include "app/user.h"

#include <fmt/format.h>
#include <time.h>

namespace korvel::app {

std::string FormatTimestamp(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  auto seconds = std::chrono::floor<std::chrono::seconds>(*t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(*t - seconds).count();
  time_t since_epoch = std::chrono::system_clock::to_time_t(seconds);
  struct tm utc;
  gmtime_r(&since_epoch, &utc);
  std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", utc.tm_year + 1900,
                                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09d}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + "Z";
}

Json UserToJson(const User& user) {
  Json json = Json::object();
  json["id"] = user.ID;
  json["email"] = user.Email;
  json["createdAt"] = FormatTimestamp(user.CreatedAt);
  return json;
}

}  // namespace korvel::app
