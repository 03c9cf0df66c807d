#pragma once

#include "cli/arguments.h"

namespace korvel::cli {

// Each command returns the process exit status; errors are printed on standard
// error as their text alone, which never holds an element's user-info.

// Opens a stream through the transport to the address and pipes standard input
// and output through it, half-closing when standard input ends.
int RunDial(const CommandArguments& args);

// Sends each line of standard input as one datagram to the address through the
// transport and prints each answer, with its source, on standard output.
int RunUdp(const CommandArguments& args);

// Looks the name up with the resolver of the transport's outermost `do53` or
// `doh` element and prints its IPv6 and then its IPv4 addresses, one a line.
// Fails when a lookup fails or nothing is found.
int RunResolve(const CommandArguments& args);

}  // namespace korvel::cli
