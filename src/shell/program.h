#pragma once

namespace korvel::shell {

// The whole of korvel: opens the window with the page bound to the App, or with
// --serve, serves the same page and operations to a browser on loopback. Returns
// the exit status.
int RunProgram(int argc, char** argv);

}  // namespace korvel::shell
