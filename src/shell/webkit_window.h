#pragma once

#include "base/error.h"
#include "shell/window_settings.h"

namespace korvel::shell {

// The desktop window: GTK 3 with a WebKitGTK web view showing the page from the
// program's memory (the korvel: URI scheme). Each bound operation is a script
// message handler of its own name, so the page awaits
// `window.webkit.messageHandlers.NAME.postMessage(args)` and gets the result as
// JSON text or a rejection with the error text. Returns when the window has
// closed and `on_shutdown` has run; fails when there is no display to open it on.
Error RunWebKitWindow(const WindowSettings& settings);

}  // namespace korvel::shell
