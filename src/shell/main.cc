// korvel: the desktop program. Opens the window with the page bound to the App,
// or with --serve, serves the same page and operations to a browser on loopback.
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/operations.h"
#include "shell/command_line.h"
#include "shell/loopback_shell.h"
#include "shell/webkit_window.h"
#include "shell/window_settings.h"

namespace {

using korvel::shell::CommandLine;
using korvel::shell::WindowSettings;

WindowSettings mainWindow(korvel::app::App& app, const korvel::app::OperationTable& operations) {
  WindowSettings settings;
  settings.title = "Korvel VPN Premium";
  settings.width = 1100;
  settings.height = 750;
  settings.background = {5, 10, 20, 1};
  settings.on_startup = [&app] { app.startup(); };
  // Shut-down touches what start-up sets up, so it waits for start-up to finish.
  settings.on_shutdown = [&app] {
    app.WaitForStartup();
    app.shutdown();
  };
  settings.bound = &operations;
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  auto line = korvel::shell::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!line.ok()) {
    std::fprintf(stderr, "korvel: %s\n\n%s", line.error().Message().c_str(),
                 korvel::shell::Usage().c_str());
    return 2;
  }
  if (line->mode == CommandLine::Mode::kHelp) {
    std::fputs(korvel::shell::Usage().c_str(), stdout);
    return 0;
  }

  korvel::app::App app;
  korvel::app::OperationTable operations(app);
  WindowSettings settings = mainWindow(app, operations);

  korvel::Error err =
      line->mode == CommandLine::Mode::kServe
          ? korvel::shell::RunLoopbackShell(line->serve_host, line->serve_port, settings)
          : korvel::shell::RunWebKitWindow(settings);
  if (err) std::fprintf(stderr, "Error: %s\n", err.Message().c_str());
  return 0;
}
