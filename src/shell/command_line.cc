/*
 * Turns the argument list into a CommandLine, or into an error at the first argument it cannot
 * take. ParseCommandLine walks the list with one index, which optionValue moves on when a value
 * stands in the next argument. The walk only gathers flags and values; the mode is chosen
 * afterwards, so it does not depend on the order of the arguments.
 */
#include "shell/command_line.h"

#include <charconv>

#include "base/hostport.h"
#include "base/ip_address.h"

namespace korvel::shell {
namespace {

bool isLoopback(const IpAddress& ip) {
  if (ip.IsV4()) return ip.bytes()[0] == 127;
  static const uint8_t kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == IpAddress::V6(kV6Loopback);
}

Error parseServeAddress(std::string_view text, CommandLine& line) {
  auto parts = SplitHostPort(text);
  if (!parts.ok()) return Wrapf(parts.error(), "--serve");
  auto ip = IpAddress::Parse(parts->host);
  // A name such as localhost is no address literal and gets the same refusal, so no name lookup
  // decides where the shell listens.
  if (!ip || !isLoopback(*ip)) {
    return Errorf("--serve: {} is not a loopback address (use 127.0.0.1 or ::1)", parts->host);
  }
  const std::string& port = parts->port;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit: "80x" yields 80 but leaves `end` at
  // the x, and is refused. 65536 parses and fails only the range test; 0 passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Errorf("--serve: invalid port \"{}\"", port);
  }
  // Stored only after both parts have passed, so a refused address leaves `line` as it was.
  line.serve_host = ip->String();
  line.serve_port = static_cast<uint16_t>(value);
  return {};
}

// The value of "--name VALUE" or "--name=VALUE"; advances `i` past it.
Result<std::string> optionValue(const std::vector<std::string>& args, size_t& i,
                                std::string_view name, std::string_view example) {
  const std::string& arg = args[i];
  if (arg.size() > name.size()) return arg.substr(name.size() + 1);
  if (i + 1 == args.size()) return Errorf("{} needs {}", name, example);
  return args[++i];
}

bool isOption(std::string_view arg, std::string_view name) {
  // The '=' test keeps longer names apart: "--server" starts with "--serve" but is not that
  // option.
  return arg == name ||
         (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
}

}  // namespace

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  bool help = false, serve = false, app_window = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (isOption(arg, "--serve")) {
      auto value = optionValue(args, i, "--serve", "an address, e.g. 127.0.0.1:8765");
      if (!value.ok()) return value.error();
      if (Error err = parseServeAddress(*value, line)) return err;
      serve = true;
    } else if (arg == "--app-window") {
      app_window = true;
    } else if (isOption(arg, "--browser")) {
      auto value = optionValue(args, i, "--browser", "a program, e.g. /usr/bin/chromium");
      if (!value.ok()) return value.error();
      if (value->empty()) return Error::New("--browser needs a program, e.g. /usr/bin/chromium");
      line.browser = *value;
      // Naming a browser asks for the app window by itself, without --app-window.
      app_window = true;
    } else {
      return Errorf("unknown argument \"{}\"", arg);
    }
  }
  // Checked before help, so a conflicting pair is an error even when --help is given.
  if (serve && app_window) {
    return Error::New("--serve has no window: it does not go with --app-window or --browser");
  }
  // Help wins over the other modes, but the values already parsed stay in `line`.
  if (help) {
    line.mode = CommandLine::Mode::kHelp;
  } else if (serve) {
    line.mode = CommandLine::Mode::kServe;
  } else if (app_window) {
    line.mode = CommandLine::Mode::kAppWindow;
  }
  return line;
}

std::string Usage() {
  return "usage: korvel [--serve HOST:PORT | --app-window [--browser PROGRAM]]\n"
         "\n"
         "Without arguments, opens the Korvel VPN window.\n"
         "\n"
         "  --app-window       show the page in an app window of a browser (Edge,\n"
         "                     Chromium, else the default browser) instead of a window of\n"
         "                     our own; the program ends when that window closes. This\n"
         "                     is how the window works on Windows.\n"
         "  --browser PROGRAM  the browser for --app-window\n"
         "  --serve HOST:PORT  no window: serve the page and its operations over HTTP on a\n"
         "                     loopback address (127.0.0.1 or ::1; port 0 picks a free one)\n"
         "                     and print the URL to open, with its one-time access token\n"
         "  --help             show this help\n";
}

}  // namespace korvel::shell
