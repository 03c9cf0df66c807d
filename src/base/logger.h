#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The process-wide line logger. Each message becomes one line on standard error,
// prefixed with the local time as "YYYY/MM/DD HH:MM:SS "; a line end is added
// unless the message already ends with one.
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the line, then ends the process with exit status 1.
[[noreturn]] void FatalLine(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  FatalLine(fmt::format(format, std::forward<Args>(args)...));
}

// The line as the logger writes it, for the given local time.
std::string FormatLogLine(std::string_view message, const struct tm& local_time);

// Collects the logged lines (with their time prefix) instead of writing them to
// standard error while it exists. For tests.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // The messages without the time prefix and line end.
  std::vector<std::string> Messages() const;
};

}  // namespace korvel
