/*
 * Keeps SIGINT and SIGTERM blocked so that a watcher thread can take the first one with sigwait
 * and run the callback.
 */
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "shell/stop_requests.h"

namespace korvel::shell {

struct StopRequests::State {
  sigset_t signals;
  std::thread watcher;
  std::atomic<bool> done{false};
};

StopRequests::StopRequests() : state_(std::make_unique<State>()) {
  sigemptyset(&state_->signals);
  sigaddset(&state_->signals, SIGINT);
  sigaddset(&state_->signals, SIGTERM);
  // The watcher inherits this mask; unblocked, the signals' default action would end the process.
  pthread_sigmask(SIG_BLOCK, &state_->signals, nullptr);
}

StopRequests::~StopRequests() {
  if (state_->watcher.joinable()) {
    // Set before the signal below, so that the watcher it wakes skips stop().
    state_->done = true;
    // Ends the wait when no signal came.
    pthread_kill(state_->watcher.native_handle(), SIGTERM);
    state_->watcher.join();
  }
  pthread_sigmask(SIG_UNBLOCK, &state_->signals, nullptr);
}

void StopRequests::Watch(std::function<void()> stop) {
  State* state = state_.get();
  state->watcher = std::thread([state, stop = std::move(stop)] {
    int sig = 0;
    sigwait(&state->signals, &sig);
    if (!state->done) stop();
  });
}

}  // namespace korvel::shell
