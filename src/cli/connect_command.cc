#include "cli/connect_command.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>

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
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  app::ConnectionController controller;
  if (Error err = controller.Connect(args.transport, "")) return ReportFailure(err);
  std::printf("connected\n");
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  (void)controller.Disconnect();
  return 0;
}

}  // namespace korvel::cli
