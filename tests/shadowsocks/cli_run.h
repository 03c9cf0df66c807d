#pragma once

#include <string>
#include <vector>

namespace korvel::testing {

// What one run of korvel-cli printed, and how it ended.
struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs korvel-cli with `input` on standard input. A stream through ss-server
// ends when the client half-closes, so with `hold_input` standard input stays
// open until the command has finished its output, as with a person typing.
CliRun RunKorvelCli(const std::vector<std::string>& args, const std::string& input,
                    bool hold_input);

}  // namespace korvel::testing
