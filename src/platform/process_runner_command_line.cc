#include "platform/process_runner_command_line.h"

namespace korvel::platform {

std::string QuoteWindowsArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Every backslash before a quote is doubled, and the quote gets its own.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote must not escape it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  // The program name is read up to the next blank or between quotes, without
  // escapes; a path never holds a quote.
  std::string line;
  if (program.find_first_of(" \t") != std::string_view::npos) {
    line = "\"" + std::string(program) + "\"";
  } else {
    line = std::string(program);
  }
  for (const std::string& arg : args) {
    line += ' ';
    line += QuoteWindowsArgument(arg);
  }
  return line;
}

}  // namespace korvel::platform
