// korvel-backend: the reference backend that the desktop app signs in to.
#include <cstdio>

#include "backend/command_line.h"
#include "backend/handlers.h"
#include "backend/request_log.h"
#include "backend/server_list.h"
#include "backend/user_store.h"
#include "base/console.h"
#include "base/logger.h"
#include "base/stop_requests.h"

namespace {

using korvel::backend::BackendOptions;

int run(const BackendOptions& options) {
  auto store = korvel::backend::UserStore::Open(options.db_path);
  if (!store.ok()) {
    std::fprintf(stderr, "korvel-backend: %s\n", store.error().Message().c_str());
    return 1;
  }
  // Without a servers file this stays an empty array, so GET /servers answers [] and not null.
  korvel::Json servers = korvel::Json::array();
  if (!options.servers_path.empty()) {
    auto list = korvel::backend::LoadServerList(options.servers_path);
    if (!list.ok()) {
      std::fprintf(stderr, "korvel-backend: %s\n", list.error().Message().c_str());
      return 1;
    }
    servers = std::move(*list);
  }

  httplib::Server server;
  server.set_payload_max_length(64 * 1024);
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    korvel::LogLine(korvel::backend::RequestLogLine(req.method, req.path, res.status));
  });
  // One * unwraps the Result, the other the unique_ptr. `store` is declared before `server` and so
  // is destroyed after it, as the reference kept by the routes needs.
  korvel::backend::InstallRoutes(server, **store, std::move(servers));
  // Before the server starts its threads.
  korvel::StopRequests stop_requests([&server] { server.stop(); });

  // Port 0 lets the system choose: bind_to_any_port returns the chosen port, or a negative value
  // on failure, and `port` keeps it for the message below. Any other port is bound as given.
  int port = options.port;
  bool bound = port == 0 ? (port = server.bind_to_any_port(options.host)) > 0
                         : server.bind_to_port(options.host, port);
  if (!bound) {
    std::fprintf(stderr,
                 "korvel-backend: cannot listen on %s:%d (in use, or not an address here)\n",
                 options.host.c_str(), options.port);
    return 1;
  }
  // Printed after binding, so the port is the real one. The flush matters when stdout is a pipe:
  // listen_after_bind blocks until the server stops, and the line would wait in the buffer.
  std::printf("listening on %s:%d\n", options.host.c_str(), port);
  std::fflush(stdout);

  bool ok = server.listen_after_bind();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  korvel::UseUtf8Console();
  auto options = korvel::backend::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!options.ok()) {
    std::fprintf(stderr, "korvel-backend: %s\n\n%s", options.error().Message().c_str(),
                 korvel::backend::Usage().c_str());
    // Exit status 2 marks a bad command line; run() returns 1 for its own failures.
    return 2;
  }
  if (options->help) {
    std::fputs(korvel::backend::Usage().c_str(), stdout);
    return 0;
  }
  return run(*options);
}
