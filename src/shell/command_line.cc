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
  if (!ip || !isLoopback(*ip)) {
    return Errorf("--serve: {} is not a loopback address (use 127.0.0.1 or ::1)", parts->host);
  }
  const std::string& port = parts->port;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Errorf("--serve: invalid port \"{}\"", port);
  }
  line.serve_host = ip->String();
  line.serve_port = static_cast<uint16_t>(value);
  return {};
}

}  // namespace

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      line.mode = CommandLine::Mode::kHelp;
    } else if (arg == "--serve" || arg.starts_with("--serve=")) {
      std::string value;
      if (arg == "--serve") {
        if (i + 1 == args.size())
          return Error::New("--serve needs an address, e.g. 127.0.0.1:8765");
        value = args[++i];
      } else {
        value = arg.substr(8);
      }
      if (Error err = parseServeAddress(value, line)) return err;
      if (line.mode != CommandLine::Mode::kHelp) line.mode = CommandLine::Mode::kServe;
    } else {
      return Errorf("unknown argument \"{}\"", arg);
    }
  }
  return line;
}

std::string Usage() {
  return "usage: korvel [--serve HOST:PORT]\n"
         "\n"
         "Without arguments, opens the Korvel VPN window.\n"
         "\n"
         "  --serve HOST:PORT  no window: serve the page and its operations over HTTP on a\n"
         "                     loopback address (127.0.0.1 or ::1; port 0 picks a free one)\n"
         "                     and print the URL to open, with its one-time access token\n"
         "  --help             show this help\n";
}

}  // namespace korvel::shell
