#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace korvel::cli {

// The arguments of one command: `--transport CONFIG` (or `--transport=CONFIG`),
// optional `--wait SECONDS`, `--no-half-close` and `--stats FILE`, and one
// positional HOST:PORT (or NAME, which is then in `address` too).
struct CommandArguments {
  std::string transport;
  std::string address;
  double wait_seconds = 2.0;
  bool half_close = true;
  std::string stats_file;  // connect: where to keep the live counters (empty: nowhere)
  bool help = false;
};

// Whether a command takes the HOST:PORT argument (kName: a host NAME instead).
enum class AddressArgument { kRequired, kNone, kName };

// Parse errors never quote the transport text: it may hold keys and passwords.
Result<CommandArguments> ParseCommandArguments(
    const std::vector<std::string>& args, AddressArgument address = AddressArgument::kRequired);

}  // namespace korvel::cli
