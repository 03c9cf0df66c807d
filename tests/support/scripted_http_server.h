#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

// An HTTP server on a free loopback port, inside the test process, whose replies
// the test scripts with cpp-httplib handlers. It records every request it gets.
class ScriptedHttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
  };

  ScriptedHttpServer();
  // Stops the server and waits for its thread.
  ~ScriptedHttpServer();

  // Scripts the reply to a path; the request is recorded before the handler
  // runs. Register handlers before Start.
  void Get(const std::string& path, httplib::Server::Handler handler);
  void Post(const std::string& path, httplib::Server::Handler handler);
  void Start();

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> Requests() const;

 private:
  httplib::Server::Handler recording(httplib::Server::Handler handler);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace korvel::testing
