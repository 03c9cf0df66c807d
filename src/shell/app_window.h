#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "shell/page_presence.h"
#include "shell/window_settings.h"

namespace korvel::shell {

struct AppWindowOptions {
  // The browser program; empty finds one (FindAppWindowBrowser), and without one
  // the user's default browser opens the page.
  std::string browser;
  // The grace period is longer than the throttled timers of a hidden page would
  // need, though the check-in stream needs none: a reload or a short stall of the
  // browser does not end the program.
  PagePresence::Timing timing{std::chrono::seconds(60), std::chrono::seconds(15)};
};

// The window where no web view can be embedded (Windows without WebView2): the
// loopback shell serves the page on a free port of 127.0.0.1 and a browser shows
// it as an app window. The program ends, running `on_shutdown` first, when the
// window closes (the page stops checking in), when the page's Quit control is
// pressed, or on a stop request (Ctrl-C, SIGTERM). Call it before any other
// thread exists.
Error RunAppWindow(const WindowSettings& settings, const AppWindowOptions& options);

}  // namespace korvel::shell
