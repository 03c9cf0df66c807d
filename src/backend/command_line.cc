/*
 * Turns the program's arguments into BackendOptions, starting from the defaults and stopping at
 * the first error. Both "--flag value" and "--flag=value" are brought to one flag and one value
 * before the flag is acted on, and a repeated flag overwrites the earlier value.
 */
#include "backend/command_line.h"

#include <charconv>

#include "base/hostport.h"

namespace korvel::backend {
namespace {

Error parseListen(const std::string& value, BackendOptions& options) {
  auto hostport = SplitHostPort(value);
  if (!hostport.ok()) return Wrapf(hostport.error(), "--listen");
  const std::string& port = hostport->port;
  int number = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first non-digit, so "80x" is caught by the end test; an empty port or
  // a number too big for int sets `ec`.
  if (ec != std::errc() || end != port.data() + port.size() || number < 0 || number > 65535) {
    return Errorf("--listen: invalid port \"{}\"", port);
  }
  if (hostport->host.empty()) return Error::New("--listen: a host is required, e.g. 127.0.0.1");
  // Written after all checks, so a refused value leaves the options untouched.
  options.host = hostport->host;
  options.port = number;
  return {};
}

}  // namespace

Result<BackendOptions> ParseCommandLine(const std::vector<std::string>& args) {
  BackendOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::string value;
    bool has_value = false;
    // Splits at the first '=', so "--db=a=b" names the file "a=b".
    if (size_t eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      has_value = true;
    }
    if (flag == "--help" || flag == "-h") {
      // Parsing goes on, so a bad argument after --help is still an error.
      options.help = true;
      continue;
    }
    // Comes before the value is fetched, so an unknown last argument is not reported as lacking a
    // value.
    if (flag != "--listen" && flag != "--db" && flag != "--servers") {
      return Errorf("unknown argument \"{}\"", args[i]);
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Errorf("{} needs a value", flag);
      // Takes the next argument whatever it looks like: "--db --help" names a file "--help".
      value = args[++i];
    }
    if (flag == "--listen") {
      if (Error err = parseListen(value, options)) return err;
    } else if (value.empty()) {
      return Errorf("{} needs a file name", flag);
    } else if (flag == "--db") {
      options.db_path = value;
    } else {
      options.servers_path = value;
    }
  }
  return options;
}

std::string Usage() {
  // The defaults in this text repeat those of BackendOptions and must be changed along with them.
  return "usage: korvel-backend [--listen HOST:PORT] [--db FILE] [--servers FILE]\n"
         "\n"
         "A small reference backend for Korvel VPN: POST /register, POST /login, GET /servers.\n"
         "\n"
         "  --listen HOST:PORT  address to serve on (default 127.0.0.1:8080; port 0 picks one)\n"
         "  --db FILE           SQLite file with the accounts (default korvel-backend.db)\n"
         "  --servers FILE      JSON array of servers for GET /servers (default: none)\n"
         "\n"
         "Prints \"listening on HOST:PORT\" on standard output once it accepts requests.\n";
}

}  // namespace korvel::backend
