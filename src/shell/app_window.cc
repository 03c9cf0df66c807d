#include "shell/app_window.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "app/data_dir.h"
#include "base/logger.h"
#include "base/stop_requests.h"
#include "shell/browser_launch.h"
#include "shell/loopback_shell.h"

namespace korvel::shell {
namespace {

long long seconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The address with its token never stands on a command line, where other users
// of the machine can read it (on Linux, in /proc): the browser opens a small file
// of ours, readable by this user only, that forwards it there. It is removed when
// the program ends; the token dies with the program anyway.
class LaunchPage {
 public:
  static Result<std::unique_ptr<LaunchPage>> Write(const std::filesystem::path& dir,
                                                   const std::string& url) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::path path = std::filesystem::absolute(dir / "open-window.html", ec);
    std::filesystem::remove(path, ec);
    std::ofstream out(path, std::ios::binary);
    // Private before the token goes in.
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    if (!out || ec) return Errorf("cannot write {}", PathText(path));
    std::string href = url;
    for (size_t at = href.find('&'); at != std::string::npos; at = href.find('&', at + 1)) {
      href.replace(at, 1, "&amp;");
    }
    out << "<!doctype html><meta charset=\"utf-8\"><title>Korvel VPN</title>"
        << "<meta http-equiv=\"refresh\" content=\"0;url=" << href << "\">";
    out.close();
    if (!out) return Errorf("cannot write {}", PathText(path));
    return std::unique_ptr<LaunchPage>(new LaunchPage(path));
  }
  ~LaunchPage() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit LaunchPage(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Log lines never show the URL with its token either: anyone who can read the
// log could call the operations with it.
void openWindow(const LaunchPage& launch, const WindowSettings& settings,
                const AppWindowOptions& options) {
  std::string browser = options.browser.empty() ? FindAppWindowBrowser() : options.browser;
  if (browser.empty()) {
    Logf("App window: no Edge or Chromium found");
  } else {
    std::error_code ec;
    std::filesystem::path profile =
        std::filesystem::absolute(app::GetConfigDir() / "browser-profile", ec);
    Error err = StartDetached(AppWindowCommand(browser, FileURL(launch.path()), profile,
                                               settings.width, settings.height));
    if (!err) {
      Logf("App window: opened the page with {}", browser);
      return;
    }
    Logf("App window: cannot start {}: {}", browser, err);
  }
  // The default browser is whatever opens .html files.
  Error err = OpenInDefaultBrowser(PathText(launch.path()));
  if (!err) {
    Logf("App window: opened the page in the default browser");
    return;
  }
  Logf("App window: cannot open the default browser: {}", err);
  // The last way in: the user opens it.
  std::printf("Open this file in a browser: %s\n", PathText(launch.path()).c_str());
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
  StopRequests stop_requests([&presence] { presence.Cancel(); });
  auto listening = LoopbackShell::Listen("127.0.0.1", 0, settings, &presence);
  if (!listening.ok()) return listening.error();
  std::unique_ptr<LoopbackShell> shell = std::move(*listening);
  Logf("App window: serving the page on http://127.0.0.1:{}/", shell->port());
  auto launch = LaunchPage::Write(app::GetConfigDir(), shell->URL());
  if (!launch.ok()) return launch.error();

  std::thread watcher([&] {
    logOutcome(presence.Wait(), options.timing);
    shell->Stop();
  });
  openWindow(**launch, settings, options);
  Error err = shell->Serve();
  presence.Cancel();  // when the server stopped on its own
  watcher.join();
  return err;
}

}  // namespace korvel::shell
