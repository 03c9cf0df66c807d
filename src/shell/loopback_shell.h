#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "shell/loopback_guard.h"
#include "shell/window_settings.h"

namespace korvel::shell {

// The page and its operations over HTTP on a loopback address, for a browser:
// GET serves the page files, POST /api/NAME calls an operation. A random token
// made for each run guards the operations; the page learns it from the URL's
// fragment.
class LoopbackShell {
 public:
  // Binds the listening socket (port 0 picks a free one) and makes the token.
  static Result<std::unique_ptr<LoopbackShell>> Listen(const std::string& host, uint16_t port,
                                                       const WindowSettings& settings);
  ~LoopbackShell();
  LoopbackShell(const LoopbackShell&) = delete;
  LoopbackShell& operator=(const LoopbackShell&) = delete;

  // "http://127.0.0.1:PORT/#token=TOKEN"
  std::string URL() const;
  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

  // Starts `on_startup` on a task of its own and serves until Stop(); returns
  // once every request in progress has been answered, after `on_shutdown`.
  Error Serve();
  // May be called from any thread, also before Serve().
  void Stop();

 private:
  LoopbackShell(std::string host, uint16_t port, std::string token, const WindowSettings& settings);
  void installRoutes();

  std::string host_;
  uint16_t port_;
  std::string token_;
  WindowSettings settings_;
  LoopbackGuard guard_;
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
