#include "cli/connect_command.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "app/connection_controller.h"
#include "backend/stop_requests.h"
#include "cli/report.h"

namespace korvel::cli {

int RunConnect(const CommandArguments& args) {
  // Without a server every connection the stack dials would be routed straight
  // back into the tunnel.
  if (args.transport.empty()) return ReportFailure(Error::New("connect needs --transport CONFIG"));

  // Ends the wait below: the user's stop request, or the tunnel dying by itself.
  std::mutex mu;
  std::condition_variable wake;
  bool stop = false;
  Error lost;
  // Made before the tunnel starts any task (see StopRequests).
  backend::StopRequests stop_requests([&] {
    std::lock_guard lock(mu);
    stop = true;
    wake.notify_all();
  });

  app::ConnectionController controller;
  controller.OnTunnelLost([&](const Error& why) {
    std::lock_guard lock(mu);
    lost = why;
    wake.notify_all();
  });
  if (Error err = controller.Connect(args.transport, "")) return ReportFailure(err);
  std::printf("connected\n");
  std::fflush(stdout);

  {
    std::unique_lock lock(mu);
    wake.wait(lock, [&] { return stop || lost; });
    if (!stop) return ReportFailure(Wrapf(lost, "tunnel lost"));
  }
  (void)controller.Disconnect();
  return 0;
}

}  // namespace korvel::cli
