#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/stop_requests.h"

namespace korvel {

// The console's control handler is process-wide and has no context argument.
namespace {
std::mutex handler_mu;
std::condition_variable handler_cv;
std::function<void()>* current_on_stop = nullptr;
bool finished = false;

BOOL WINAPI onConsoleControl(DWORD event) {
  // The system calls this on a thread of its own for each event.
  std::unique_lock lock(handler_mu);
  if (current_on_stop == nullptr) return FALSE;
  std::function<void()> on_stop = std::exchange(*current_on_stop, nullptr);
  lock.unlock();
  if (on_stop) on_stop();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The process ends as soon as this returns; Windows allows a few seconds.
    lock.lock();
    handler_cv.wait(lock, [] { return finished; });
  }
  return TRUE;
}
}  // namespace

struct StopRequests::State {
  std::function<void()> on_stop;
};

StopRequests::StopRequests(std::function<void()> on_stop) : state_(new State{std::move(on_stop)}) {
  std::lock_guard lock(handler_mu);
  current_on_stop = &state_->on_stop;
  finished = false;
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

StopRequests::~StopRequests() {
  SetConsoleCtrlHandler(onConsoleControl, FALSE);
  {
    std::lock_guard lock(handler_mu);
    current_on_stop = nullptr;
    finished = true;
    handler_cv.notify_all();
  }
  delete state_;
}

}  // namespace korvel
