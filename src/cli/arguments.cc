/*
 * Turns a command's argument list into CommandArguments in one pass from left to right. Flags are
 * stored as they are met and everything else is collected as positional, so the address may stand
 * before, between or after the flags. How many positionals are allowed is checked only after the
 * loop. The first bad flag ends parsing with an error, and a repeated flag keeps its last value.
 */
#include "cli/arguments.h"

#include <cstdlib>

namespace korvel::cli {
namespace {

bool isFlag(std::string_view arg, std::string_view flag) {
  return arg == flag ||
         (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=');
}

}  // namespace

Result<CommandArguments> ParseCommandArguments(const std::vector<std::string>& args,
                                               AddressArgument address) {
  CommandArguments parsed;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Without '=' this takes the next argument and advances i so the loop skips it. It does so
    // even if that argument starts with a dash: "--stats --help" names a file "--help".
    auto valueOf = [&](std::string_view flag) -> Result<std::string> {
      if (arg.size() > flag.size() && arg[flag.size()] == '=') return arg.substr(flag.size() + 1);
      if (i + 1 >= args.size()) return Errorf("flag {} needs a value", flag);
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
    } else if (arg == "--no-half-close") {
      parsed.half_close = false;
    } else if (isFlag(arg, "--transport")) {
      Result<std::string> value = valueOf("--transport");
      if (!value) return value.error();
      parsed.transport = std::move(*value);
    } else if (isFlag(arg, "--stats")) {
      Result<std::string> value = valueOf("--stats");
      if (!value) return value.error();
      if (value->empty()) return Error::New("flag --stats needs a value");
      parsed.stats_file = std::move(*value);
    } else if (isFlag(arg, "--wait")) {
      Result<std::string> value = valueOf("--wait");
      if (!value) return value.error();
      char* end = nullptr;
      parsed.wait_seconds = std::strtod(value->c_str(), &end);
      // For an empty value strtod stops at the terminator, just as after a full parse, so
      // emptiness needs its own test. "1.5s" fails because end stops at the 's'.
      if (value->empty() || *end != '\0' || parsed.wait_seconds < 0) {
        return Errorf("invalid --wait value {}", *value);
      }
    } else if (arg.starts_with("-") && arg != "-") {
      // Only the flag's name: a mistyped flag may have a config URL glued to it.
      size_t name_end = arg.find_first_not_of("-abcdefghijklmnopqrstuvwxyz");
      return Errorf("unknown flag {}", arg.substr(0, name_end));
    } else {
      positional.push_back(arg);
    }
  }
  if (parsed.help) return parsed;
  if (address == AddressArgument::kNone) {
    if (!positional.empty()) return Error::New("expected no HOST:PORT argument");
    return parsed;
  }
  if (positional.size() != 1) {
    return Error::New(address == AddressArgument::kName
                          ? "expected exactly one NAME argument"
                          : "expected exactly one HOST:PORT argument");
  }
  parsed.address = positional[0];
  return parsed;
}

}  // namespace korvel::cli
