#include "cli/connect_command.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "app/connection_controller.h"
#include "base/task.h"
#include "cli/report.h"

namespace korvel::cli {
namespace {

// How often the --stats file is rewritten while the tunnel runs.
constexpr time_t kStatsSeconds = 2;

// Rewrites `path` with the process's live counters, through a temporary file
// and a rename so that a reader never sees half of it.
Error writeStats(const std::string& path) {
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return Errorf("cannot write {}: {}", temporary, std::strerror(errno));
  std::fprintf(file, "live_tasks %zu\n", LiveTasks());
  if (std::fclose(file) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
    return Errorf("cannot write {}: {}", path, std::strerror(errno));
  }
  return {};
}

}  // namespace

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

  // A stats file that cannot be written is found before the tunnel comes up.
  if (!args.stats_file.empty()) {
    if (Error err = writeStats(args.stats_file)) return ReportFailure(err);
  }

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
    if (args.stats_file.empty()) {
      sigwait(&stop_signals, &signal_number);
    } else {
      const timespec period{kStatsSeconds, 0};
      signal_number = sigtimedwait(&stop_signals, nullptr, &period);
      if (signal_number < 0) {
        (void)writeStats(args.stats_file);  // a later failure only leaves the file older
        continue;
      }
    }
    if (signal_number != SIGUSR1) break;
    std::lock_guard lock(lost_mu);
    // Only the controller's own signal ends the command as a failure.
    if (lost) return ReportFailure(Wrapf(lost, "tunnel lost"));
  }
  (void)controller.Disconnect();
  return 0;
}

}  // namespace korvel::cli
