/*
 * Runs a cpp-httplib server on its own thread and keeps a copy of each request that reaches a
 * registered handler.
 */
#include "tests/support/scripted_http_server.h"

#include <stdexcept>

namespace korvel::testing {

ScriptedHttpServer::ScriptedHttpServer() = default;

httplib::Server::Handler ScriptedHttpServer::recording(httplib::Server::Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    {
      // Handlers run on the server's threads while the test may call Requests, hence the lock. It
      // is released before the handler runs, so a slow reply does not hold up either.
      std::lock_guard lock(mu_);
      requests_.push_back({req.method, req.path, req.body, req.headers});
    }
    handler(req, res);
  };
}

void ScriptedHttpServer::Get(const std::string& path, httplib::Server::Handler handler) {
  server_.Get(path, recording(std::move(handler)));
}

void ScriptedHttpServer::Post(const std::string& path, httplib::Server::Handler handler) {
  server_.Post(path, recording(std::move(handler)));
}

void ScriptedHttpServer::Start() {
  // Binding before the thread starts makes BaseURL valid as soon as Start returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<ScriptedHttpServer::Request> ScriptedHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace korvel::testing
