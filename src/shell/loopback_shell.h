#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "shell/loopback_guard.h"
#include "shell/page_presence.h"
#include "shell/window_settings.h"

namespace korvel::shell {

// The page and its operations over HTTP on a loopback address, for a browser:
// GET serves the page files, POST /api/NAME calls an operation. A random token
// made for each run guards the operations; the page learns it from the URL's
// fragment.
//
// Serving an app window (`presence` given), it also offers the page's side of the
// window's lifetime, with the same token: POST /window/alive answers with a
// stream that stays open while the shell runs, so the shell sees the page go
// when the connection closes, and POST /window/quit ends the program.
class LoopbackShell {
 public:
  // Binds the listening socket (port 0 picks a free one) and makes the token.
  // `presence`, if given, must outlive the shell.
  static Result<std::unique_ptr<LoopbackShell>> Listen(const std::string& host, uint16_t port,
                                                       const WindowSettings& settings,
                                                       PagePresence* presence = nullptr);
  ~LoopbackShell();
  LoopbackShell(const LoopbackShell&) = delete;
  LoopbackShell& operator=(const LoopbackShell&) = delete;

  // "http://127.0.0.1:PORT/#token=TOKEN", with "&window=app" when serving an app
  // window (the page then shows its Quit control and checks in).
  std::string URL() const;
  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

  // Starts `on_startup` on a task of its own and serves until Stop(); returns
  // once every request in progress has been answered, after `on_shutdown`.
  Error Serve();
  // May be called from any thread, also before Serve().
  void Stop();

 private:
  LoopbackShell(std::string host, uint16_t port, std::string token, const WindowSettings& settings,
                PagePresence* presence);
  void installRoutes();
  void installWindowRoutes();
  // One turn of a check-in stream: waits a while, then proves the connection is
  // still there. False once the page has gone.
  bool keepCheckInOpen(httplib::DataSink& sink);

  std::string host_;
  uint16_t port_;
  std::string token_;
  WindowSettings settings_;
  LoopbackGuard guard_;
  PagePresence* presence_;
  std::mutex streams_mu_;
  std::condition_variable streams_cv_;
  bool streams_end_ = false;
  httplib::Server server_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> listen_returned_{false};
};

// The `--serve` mode of korvel: listens, prints the URL as the first line on
// standard output, and serves until SIGINT or SIGTERM. Must be called before
// any other thread exists, so that no other thread takes those signals.
Error RunLoopbackShell(const std::string& host, uint16_t port, const WindowSettings& settings);

}  // namespace korvel::shell
