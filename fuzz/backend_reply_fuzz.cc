// The backend's replies to sign-in, registration and the server list, served
// with a chosen status by an HTTP server on loopback inside the harness and
// read by the real API client; server entries then become the page's servers.

#include <httplib.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "app/api_client.h"
#include "app/server_catalogue.h"
#include "base/json.h"
#include "support/fuzz_input.h"

namespace korvel::fuzz {
namespace {

constexpr int kStatuses[] = {200, 200, 200, 401, 403, 500, 302, 204};

// One server for the whole run; each input sets the reply it gives.
class ScriptedBackend {
 public:
  ScriptedBackend() {
    auto reply = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = status_;
      res.set_content(body_, "application/json");
      if (status_ == 302) res.set_header("Location", "/servers");
    };
    server_.Get("/servers", reply);
    server_.Post("/login", reply);
    server_.Post("/register", reply);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) std::abort();
    // Bound and listening already: requests wait in the backlog until the loop runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  void Script(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;  // runs until the process ends
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
};

void fuzzReply(FuzzInput in) {
  static ScriptedBackend* const backend = new ScriptedBackend();  // lives until exit
  const uint8_t mode = in.Byte();
  backend->Script(kStatuses[(mode >> 2) % std::size(kStatuses)], std::string(AsText(in.Rest())));

  app::APIClient client(backend->BaseURL());
  switch (mode % 4) {
    case 0:
      (void)client.Login("user@example.com", "fuzz-password");
      break;
    case 1:
      (void)client.Register("user@example.com", "fuzz-password");
      break;
    case 2: {
      auto servers = client.GetServers();
      if (servers.ok()) {
        for (const auto& entry : *servers) (void)JsonMarshal(ServerToJson(ServerFromAPI(entry)));
      }
      break;
    }
    case 3:
      (void)client.ValidateToken("fuzz-token");
      break;
  }
}

}  // namespace
}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzz::fuzzReply(korvel::fuzz::FuzzInput(data, size));
  return 0;
}
