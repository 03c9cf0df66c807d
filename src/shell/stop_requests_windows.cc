#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "shell/stop_requests.h"

namespace korvel::shell {
namespace {

// The console calls its handlers on a thread of its own, with no argument of ours.
std::mutex g_mu;
std::condition_variable g_cv;
std::function<void()> g_stop;
bool g_finished = false;

BOOL WINAPI onConsoleEvent(DWORD event) {
  std::function<void()> stop;
  {
    std::lock_guard lock(g_mu);
    stop = std::exchange(g_stop, nullptr);
  }
  if (stop) stop();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Windows ends the process as soon as this returns: let the shut-down (the
    // tunnel coming down) finish first. Windows allows a few seconds for it.
    std::unique_lock lock(g_mu);
    g_cv.wait(lock, [] { return g_finished; });
  }
  return TRUE;
}

}  // namespace

struct StopRequests::State {};

StopRequests::StopRequests() : state_(std::make_unique<State>()) {}

StopRequests::~StopRequests() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard lock(g_mu);
  g_stop = nullptr;
  g_finished = true;
  g_cv.notify_all();
}

void StopRequests::Watch(std::function<void()> stop) {
  {
    std::lock_guard lock(g_mu);
    g_stop = std::move(stop);
    g_finished = false;
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace korvel::shell
