#pragma once

#include "cli/arguments.h"

namespace korvel::cli {

// Brings the tunnel up for the transport without the window or a sign-in,
// prints "connected" on standard output, and takes the tunnel down again on
// SIGINT or SIGTERM. A failed connect is reported with its error text and exit
// status 1. Needs the rights to create the adapter and change routes. With
// --stats FILE it rewrites FILE every few seconds with the process's live
// counters, for watching a long run from outside.
int RunConnect(const CommandArguments& args);

}  // namespace korvel::cli
