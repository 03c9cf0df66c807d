#include <windows.h>

#include <mutex>

#include "backend/stop_requests.h"

namespace korvel::backend {

// The console's control handler is process-wide and has no context argument.
namespace {
std::mutex handler_mu;
std::function<void()>* current_on_stop = nullptr;

BOOL WINAPI onConsoleControl(DWORD event) {
  // The system calls this on a thread of its own for each event.
  std::lock_guard lock(handler_mu);
  if (current_on_stop == nullptr) return FALSE;
  (*current_on_stop)();
  (void)event;  // Ctrl-C, Ctrl-Break, the console closing, log-off and shut-down alike
  return TRUE;
}
}  // namespace

struct StopRequests::State {
  std::function<void()> on_stop;
};

StopRequests::StopRequests(std::function<void()> on_stop)
    : state_(new State{std::move(on_stop)}) {
  std::lock_guard lock(handler_mu);
  current_on_stop = &state_->on_stop;
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

StopRequests::~StopRequests() {
  SetConsoleCtrlHandler(onConsoleControl, FALSE);
  {
    std::lock_guard lock(handler_mu);
    current_on_stop = nullptr;
  }
  delete state_;
}

}  // namespace korvel::backend
