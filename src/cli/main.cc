// korvel-cli: tries a config URL against a real server from the shell.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/console.h"
#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/connect_command.h"
#include "cli/report.h"

namespace {

// Help that was asked for goes to standard output with status 0; the same text after a mistake in
// the command line goes to standard error with status 2, so it can't end up in piped output.
constexpr const char* kUsage =
    "usage: korvel-cli COMMAND --transport CONFIG HOST:PORT\n"
    "       korvel-cli connect --transport CONFIG [--stats FILE]\n"
    "       korvel-cli resolve --transport CONFIG NAME\n"
    "\n"
    "commands:\n"
    "  dial   open a stream through CONFIG to HOST:PORT and pipe standard input and\n"
    "         output through it; the end of standard input half-closes the stream\n"
    "  udp    send each line of standard input as one datagram through CONFIG to\n"
    "         HOST:PORT and print each answer as \"SOURCE PAYLOAD\"\n"
    "  resolve  look NAME up with the resolver of CONFIG's outermost do53 or doh\n"
    "           element (its queries travel through the elements beneath it) and\n"
    "           print the IPv6, then the IPv4 addresses, one a line\n"
    "  connect  bring the tunnel up for CONFIG (adapter, address, routes), print\n"
    "           \"connected\", and take it down on Ctrl-C or SIGTERM; needs root\n"
    "\n"
    "options:\n"
    "  --transport CONFIG  the config URL, e.g. 'ss://...' or 'socks5://HOST:PORT|ss://...'\n"
    "                      or 'tls:sni=NAME|ws:tcp_path=/T&udp_path=/U|ss://...';\n"
    "                      empty means direct\n"
    "  --wait SECONDS      udp: how long to wait for answers after the input ends (2)\n"
    "  --stats FILE        connect: rewrite FILE every 2 s with the live counters\n"
    "                      (\"live_tasks N\": tasks running in the process)\n"
    "  --no-half-close     dial: keep sending open when the input ends and wait for the\n"
    "                      server to end the stream (ss-server drops a half-closed stream)\n"
    "  -h, --help          show this text\n";

// Returns the exit status rather than exiting, which leaves main to flush the streams on every
// path. Status 2 means the command line was refused; once a command runs, the status is its own.
int run(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string command = argv[1];
  // Tested before the command names, or "help" would be refused as an unknown command.
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The last return of this function sends whatever it doesn't recognise to RunUdp, so this list
  // must hold exactly the commands handled below. A new command needs a place here, in the choice
  // of address argument and in the dispatch.
  if (command != "dial" && command != "udp" && command != "connect" && command != "resolve") {
    std::fprintf(stderr, "korvel-cli: unknown command %s\n\n%s", command.c_str(), kUsage);
    return 2;
  }
  // The vector starts after the command name and is empty for a bare "korvel-cli dial", as argv +
  // 2 then equals argv + argc.
  korvel::Result<korvel::cli::CommandArguments> args = korvel::cli::ParseCommandArguments(
      std::vector<std::string>(argv + 2, argv + argc),
      command == "connect"   ? korvel::cli::AddressArgument::kNone
      : command == "resolve" ? korvel::cli::AddressArgument::kName
                             : korvel::cli::AddressArgument::kRequired);
  if (!args) {
    korvel::cli::ReportFailure(args.error());
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Reached by a help flag after the command, as in "korvel-cli dial --help".
  if (args->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "connect") return korvel::cli::RunConnect(*args);
  if (command == "resolve") return korvel::cli::RunResolve(*args);
  return command == "dial" ? korvel::cli::RunDial(*args) : korvel::cli::RunUdp(*args);
}

}  // namespace

int main(int argc, char** argv) {
  korvel::UseUtf8Console();
  int status = run(argc, argv);
  // std::_Exit doesn't flush stdio buffers, so text still held there would be lost without these
  // two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  // A task may still be blocked reading standard input; leave without waiting
  // for it or tearing down what it uses.
  std::_Exit(status);
}
