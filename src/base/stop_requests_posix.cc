/*
 * Blocks SIGINT and SIGTERM in the calling thread, then starts one thread that waits for either
 * and runs the callback. The destructor ends that wait with a signal of its own and joins the
 * thread before it frees the state they share.
 */
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/stop_requests.h"

namespace korvel {

struct StopRequests::State {
  sigset_t signals;
  std::atomic<bool> closing{false};
  std::thread waiter;
};

StopRequests::StopRequests(std::function<void()> on_stop) : state_(new State) {
  sigemptyset(&state_->signals);
  sigaddset(&state_->signals, SIGINT);
  sigaddset(&state_->signals, SIGTERM);
  // This comes before the thread starts, so that the waiter inherits the mask; sigwait needs its
  // signals blocked.
  pthread_sigmask(SIG_BLOCK, &state_->signals, nullptr);
  state_->waiter = std::thread([state = state_, on_stop = std::move(on_stop)] {
    int sig = 0;
    sigwait(&state->signals, &sig);
    if (!state->closing) on_stop();
  });
}

StopRequests::~StopRequests() {
  // Nobody asked to stop: a SIGTERM of our own ends the waiter's wait.
  state_->closing = true;
  // The closing flag is already set here, so a waiter woken by this signal skips the callback.
  pthread_kill(state_->waiter.native_handle(), SIGTERM);
  state_->waiter.join();
  delete state_;
}

}  // namespace korvel
