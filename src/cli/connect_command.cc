#include "cli/connect_command.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <mutex>

#include "app/connection_controller.h"
#include "cli/report.h"

namespace korvel::cli {

int RunConnect(const CommandArguments& args) {
  // Without a server every connection the stack dials would be routed straight
  // back into the tunnel.
  if (args.transport.empty()) return ReportFailure(Error::New("connect needs --transport CONFIG"));

  // The stop signals are taken by sigwait below. They are blocked before the
  // tunnel starts any task, so that every task inherits the mask and none of
  // them receives a signal meant for this wait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A tunnel that dies by itself wakes the same wait with a signal of its own.
  sigaddset(&stop_signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  app::ConnectionController controller;
  std::mutex lost_mu;
  Error lost;
  const pthread_t waiting_thread = pthread_self();
  controller.OnTunnelLost([&](const Error& why) {
    {
      std::lock_guard lock(lost_mu);
      lost = why;
    }
    pthread_kill(waiting_thread, SIGUSR1);
  });
  if (Error err = controller.Connect(args.transport, "")) return ReportFailure(err);
  std::printf("connected\n");
  std::fflush(stdout);

  for (;;) {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    if (signal_number != SIGUSR1) break;
    std::lock_guard lock(lost_mu);
    // Only the controller's own signal ends the command as a failure.
    if (lost) return ReportFailure(Wrapf(lost, "tunnel lost"));
  }
  (void)controller.Disconnect();
  return 0;
}

}  // namespace korvel::cli
