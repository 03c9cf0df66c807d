#include "shell/app_window.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/data_dir.h"
#include "base/logger.h"
#include "shell/browser_launch.h"
#include "shell/loopback_shell.h"
#include "shell/stop_requests.h"

namespace korvel::shell {
namespace {

long long seconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Log lines never show the URL with its token: anyone who can read the log
// could call the operations with it.
void openWindow(const LoopbackShell& shell, const WindowSettings& settings,
                const AppWindowOptions& options) {
  std::string browser = options.browser.empty() ? FindAppWindowBrowser() : options.browser;
  if (browser.empty()) {
    Logf("App window: no Edge or Chromium found");
  } else {
    std::error_code ec;
    std::filesystem::path profile =
        std::filesystem::absolute(app::GetConfigDir() / "browser-profile", ec);
    Error err = StartDetached(
        AppWindowCommand(browser, shell.URL(), profile, settings.width, settings.height));
    if (!err) {
      Logf("App window: opened the page with {}", browser);
      return;
    }
    Logf("App window: cannot start {}: {}", browser, err);
  }
  Error err = OpenInDefaultBrowser(shell.URL());
  if (!err) {
    Logf("App window: opened the page in the default browser");
    return;
  }
  Logf("App window: cannot open the default browser: {}", err);
  // The last way in: the user opens it.
  std::printf("Open this address in a browser: %s\n", shell.URL().c_str());
  std::fflush(stdout);
}

void logOutcome(PagePresence::Outcome outcome, const PagePresence::Timing& timing) {
  switch (outcome) {
    case PagePresence::Outcome::kPageGone:
      Logf(
          "App window: the page has not checked in for {} s (its window was closed); "
          "shutting down",
          seconds(timing.grace));
      break;
    case PagePresence::Outcome::kNeverCame:
      Logf("App window: the page did not check in within {} s of start; shutting down",
           seconds(timing.first_contact));
      break;
    case PagePresence::Outcome::kQuit:
      Logf("App window: Quit was chosen in the page; shutting down");
      break;
    case PagePresence::Outcome::kCancelled:
      Logf("App window: stop requested; shutting down");
      break;
  }
}

}  // namespace

Error RunAppWindow(const WindowSettings& settings, const AppWindowOptions& options) {
  PagePresence presence(options.timing);
  std::unique_ptr<LoopbackShell> shell;  // outlives the threads that stop it
  StopRequests stop_requests;
  auto listening = LoopbackShell::Listen("127.0.0.1", 0, settings, &presence);
  if (!listening.ok()) return listening.error();
  shell = std::move(*listening);
  Logf("App window: serving the page on http://127.0.0.1:{}/", shell->port());
  stop_requests.Watch([&presence] { presence.Cancel(); });

  std::thread watcher([&] {
    logOutcome(presence.Wait(), options.timing);
    shell->Stop();
  });
  openWindow(*shell, settings, options);
  Error err = shell->Serve();
  presence.Cancel();  // when the server stopped on its own
  watcher.join();
  return err;
}

}  // namespace korvel::shell
