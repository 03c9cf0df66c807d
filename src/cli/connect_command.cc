#include "cli/connect_command.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "app/connection_controller.h"
#include "base/heap.h"
#include "base/pool.h"
#include "base/stop_requests.h"
#include "base/task.h"
#include "cli/report.h"
#include "network/lwip/memory_stats.h"

namespace korvel::cli {
namespace {

// How often the --stats file is rewritten while the tunnel runs.
constexpr int kStatsSeconds = 2;

// Rewrites `path` with the process's live counters, through a temporary file
// and a rename so that a reader never sees half of it.
Error writeStats(const std::string& path) {
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return Errorf("cannot write {}: {}", temporary, std::strerror(errno));
  std::fprintf(file, "live_tasks %zu\n", LiveTasks());
  if (std::optional<size_t> heap = HeapBytesInUse()) {
    std::fprintf(file, "heap_in_use_kib %zu\n", *heap / 1024);
  }
  // Both kinds of memory kept for reuse: the buffer pools' and lwIP's blocks.
  const size_t pooled = PooledIdleBytes() + network::lwip::IdleStackBlockBytes();
  std::fprintf(file, "pooled_idle_kib %zu\n", pooled / 1024);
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

  // Ends the wait below: the user's stop request, or the tunnel dying by itself.
  std::mutex mu;
  std::condition_variable wake;
  bool stop = false;
  Error lost;
  // Made before the tunnel starts any task (see StopRequests).
  StopRequests stop_requests([&] {
    std::lock_guard lock(mu);
    stop = true;
    wake.notify_all();
  });

  // A stats file that cannot be written is found before the tunnel comes up.
  if (!args.stats_file.empty()) {
    if (Error err = writeStats(args.stats_file)) return ReportFailure(err);
  }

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
    const auto ended = [&] { return stop || static_cast<bool>(lost); };
    if (args.stats_file.empty()) {
      wake.wait(lock, ended);
    } else {
      while (!wake.wait_for(lock, std::chrono::seconds(kStatsSeconds), ended)) {
        (void)writeStats(args.stats_file);  // a later failure only leaves the file older
      }
    }
    if (!stop) return ReportFailure(Wrapf(lost, "tunnel lost"));
  }
  (void)controller.Disconnect();
  return 0;
}

}  // namespace korvel::cli
