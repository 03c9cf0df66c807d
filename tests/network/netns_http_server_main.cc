// korvel_netns_http_server ADDRESS PORT ROOT
//
// The HTTP server of the namespace tests: files from ROOT, and /hello. Prints
// "ready" once it listens; stops on SIGTERM. Its own server rather than
// `python3 -m http.server`, so that hundreds of parallel connections are served
// at once (Debian's cpp-httplib is a compiled library: its thread count and
// listen backlog are changed at run time here, not with its macros).
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ADDRESS PORT ROOT\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(256); };
  // One request per connection, so no worker idles on a kept-alive connection.
  server.set_keep_alive_max_count(1);
  int listener = -1;
  server.set_socket_options([&](socket_t fd) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listener = fd;
  });
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello from the server namespace\n", "text/plain");
  });
  if (!server.set_mount_point("/", argv[3])) {
    std::fprintf(stderr, "cannot serve %s\n", argv[3]);
    return 1;
  }
  if (!server.bind_to_port(argv[1], std::atoi(argv[2]))) {
    std::fprintf(stderr, "cannot listen on %s:%s\n", argv[1], argv[2]);
    return 1;
  }
  listen(listener, 1024);  // the library listens with a backlog of 5
  std::thread serving([&] { server.listen_after_bind(); });
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.stop();
  serving.join();
  return 0;
}
