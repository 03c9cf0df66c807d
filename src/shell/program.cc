#include "shell/program.h"

#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/operations.h"
#include "base/console.h"
#include "shell/app_window.h"
#include "shell/command_line.h"
#include "shell/loopback_shell.h"
#include "shell/window_settings.h"
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include "shell/webkit_window.h"
#endif

namespace korvel::shell {
namespace {

WindowSettings mainWindow(app::App& app, const app::OperationTable& operations) {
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

#ifdef _WIN32
// korvel.exe is a windowed program, so Windows starts it without a console and a
// double click opens no console window. Started from a console (cmd,
// PowerShell), it writes there all the same: the address of --serve, the log.
// Output sent elsewhere (a file, a pipe) stays where it was sent.
void useParentConsole() {
  auto unset = [](DWORD which) {
    HANDLE handle = GetStdHandle(which);
    return handle == nullptr || handle == INVALID_HANDLE_VALUE ||
           GetFileType(handle) == FILE_TYPE_UNKNOWN;
  };
  bool out = unset(STD_OUTPUT_HANDLE), err = unset(STD_ERROR_HANDLE);
  if ((!out && !err) || !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  auto reopen = [](FILE* stream, int fd) {
    if (std::freopen("CONOUT$", "w", stream) == nullptr) return;
    // The logger writes to the descriptor itself.
    if (_fileno(stream) != fd) _dup2(_fileno(stream), fd);
  };
  if (out) reopen(stdout, 1);
  if (err) reopen(stderr, 2);
}
#endif

Error runShell(const CommandLine& line, const WindowSettings& settings) {
  AppWindowOptions app_window;
  app_window.browser = line.browser;
  switch (line.mode) {
    case CommandLine::Mode::kServe:
      return RunLoopbackShell(line.serve_host, line.serve_port, settings);
    case CommandLine::Mode::kAppWindow:
      return RunAppWindow(settings, app_window);
    default:
#ifdef _WIN32
      // No web view can be embedded here (no WebView2 SDK): Edge shows the page.
      return RunAppWindow(settings, app_window);
#else
      return RunWebKitWindow(settings);
#endif
  }
}

}  // namespace

int RunProgram(int argc, char** argv) {
#ifdef _WIN32
  useParentConsole();
#endif
  UseUtf8Console();
  auto line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!line.ok()) {
    std::fprintf(stderr, "korvel: %s\n\n%s", line.error().Message().c_str(), Usage().c_str());
    return 2;
  }
  if (line->mode == CommandLine::Mode::kHelp) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }

  app::App app;
  app::OperationTable operations(app);
  WindowSettings settings = mainWindow(app, operations);

  // Whatever happens to the shell, the program ends with status 0.
  Error err = runShell(*line, settings);
  if (err) std::fprintf(stderr, "Error: %s\n", err.Message().c_str());
  return 0;
}

}  // namespace korvel::shell
