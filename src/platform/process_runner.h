#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvel::platform {

// One program started directly, never through a command shell, so every argument
// reaches the program exactly as written here.
struct Command {
  std::string program;  // searched for in PATH when it names no directory
  std::vector<std::string> args;
  // Set in the program's environment on top of ours. This is how values reach a
  // script as data rather than as part of its text.
  std::vector<std::pair<std::string, std::string>> env;
};

// What a finished command left: its standard output and standard error captured
// together as one text, and an error when it could not be started (the start
// failure) or did not end with status 0 ("exit status 1", "signal: killed").
struct CommandOutcome {
  std::string output;
  Error err;
};

// Runs commands to their end. On Windows their window stays hidden.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual CommandOutcome Run(const Command& command) = 0;
};

// The system's runner: posix_spawn on Linux, CreateProcessW on Windows.
std::shared_ptr<ProcessRunner> SystemProcessRunner();

}  // namespace korvel::platform
