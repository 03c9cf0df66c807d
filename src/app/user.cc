/*
 * Turns a user into the JSON object the page reads, with the creation time formatted in UTC.
 */
#include "app/user.h"

#include <fmt/format.h>

#include <chrono>

namespace korvel::app {

std::string FormatTimestamp(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  // floor rounds towards the past, so `nanos` is not negative even before 1970: half a second
  // before the epoch gives second -1 and 500000000.
  auto seconds = std::chrono::floor<std::chrono::seconds>(*t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(*t - seconds).count();
  auto day = std::chrono::floor<std::chrono::days>(seconds);
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss time{seconds - day};
  std::string text =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  time.hours().count(), time.minutes().count(), time.seconds().count());
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 50000000 becomes "050000000", then "05".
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
