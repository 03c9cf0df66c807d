#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvel::shell {

struct CommandLine {
  enum class Mode { kWindow, kServe, kHelp };
  Mode mode = Mode::kWindow;
  // --serve: a loopback address literal and a port (0 picks a free one).
  std::string serve_host;
  uint16_t serve_port = 0;
};

// Parses the arguments after the program name: [--serve HOST:PORT] [--help].
// --serve takes loopback addresses only (127.0.0.0/8 or ::1): the page's
// operations must never be reachable from another machine.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

std::string Usage();

}  // namespace korvel::shell
