#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvel::shell {

struct CommandLine {
  // kWindow is the program's own window: WebKitGTK on Linux, an app window of
  // Edge on Windows. kAppWindow asks for the app window on any system.
  enum class Mode { kWindow, kAppWindow, kServe, kHelp };
  Mode mode = Mode::kWindow;
  // --serve: a loopback address literal and a port (0 picks a free one).
  std::string serve_host;
  uint16_t serve_port = 0;
  // --browser: the program that shows the app window (empty: found on its own).
  std::string browser;
};

// Parses the arguments after the program name:
// [--serve HOST:PORT | --app-window [--browser PROGRAM]] [--help].
// --serve takes loopback addresses only (127.0.0.0/8 or ::1): the page's
// operations must never be reachable from another machine.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

std::string Usage();

}  // namespace korvel::shell
