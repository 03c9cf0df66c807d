#include "shell/loopback_shell.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <thread>

#include "base/hostport.h"
#include "base/secure_random.h"
#include "base/task.h"
#include "shell/api_call.h"
#include "shell/page_files.h"

namespace korvel::shell {
namespace {

// Calls may overlap (a second Connect while the first runs), and a browser keeps
// several connections open, each holding a worker while it lives.
constexpr size_t kWorkers = 16;
constexpr size_t kMaxBody = 64 * 1024;
constexpr char kJson[] = "application/json";

// The page needs nothing but its own files and its own API.
constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "font-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

Result<std::string> newToken() {
  unsigned char bytes[32];
  if (Error err = SecureRandom(bytes, sizeof bytes)) return err;
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

void setCommonHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy", kContentSecurityPolicy);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
}

void refuse(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(ErrorBody(message), kJson);
}

}  // namespace

LoopbackShell::LoopbackShell(std::string host, uint16_t port, std::string token,
                             const WindowSettings& settings)
    : host_(std::move(host)),
      port_(port),
      token_(std::move(token)),
      settings_(settings),
      guard_(token_, host_, port_) {}

LoopbackShell::~LoopbackShell() = default;

Result<std::unique_ptr<LoopbackShell>> LoopbackShell::Listen(const std::string& host, uint16_t port,
                                                             const WindowSettings& settings) {
  if (settings.bound == nullptr) return Error::New("no operations are bound to the page");
  auto token = newToken();
  if (!token.ok()) return Wrapf(token.error(), "cannot make an access token");

  auto shell = std::unique_ptr<LoopbackShell>(new LoopbackShell(host, port, *token, settings));
  httplib::Server& server = shell->server_;
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server.set_payload_max_length(kMaxBody);
  // The library's default adds SO_REUSEPORT, which would let a second program
  // share the port and take some of the page's requests.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int bound_port = port == 0 ? server.bind_to_any_port(host) : port;
  if (bound_port <= 0 || (port != 0 && !server.bind_to_port(host, port))) {
    return Errorf("cannot listen on {} (in use, or not an address of this machine)",
                  JoinHostPort(host, std::to_string(port)));
  }
  // The guard compares Host headers with the port actually bound.
  shell->port_ = static_cast<uint16_t>(bound_port);
  shell->guard_ = LoopbackGuard(shell->token_, shell->host_, shell->port_);
  shell->installRoutes();
  return shell;
}

std::string LoopbackShell::URL() const {
  return fmt::format("http://{}/#token={}", JoinHostPort(host_, std::to_string(port_)), token_);
}

void LoopbackShell::installRoutes() {
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    setCommonHeaders(res);
    if (!guard_.HostAllowed(req.get_header_value("Host"))) {
      refuse(res, 403, "forbidden host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!guard_.OriginAllowed(req.get_header_value("Origin"))) {
      refuse(res, 403, "forbidden origin");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path.starts_with("/api/")) {
      if (!guard_.Authorized(req.get_header_value("Authorization"))) {
        refuse(res, 401, "missing or wrong token");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.method != "POST") {
        res.set_header("Allow", "POST");
        refuse(res, 405, "operations are called with POST");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server_.Post("/api/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
    ApiAnswer answer = AnswerApiCall(*settings_.bound, req.matches[1].str(), req.body);
    res.status = answer.status;
    res.set_content(answer.body, kJson);
  });

  server_.Get("/.*", [](const httplib::Request& req, httplib::Response& res) {
    const EmbeddedFile* file = FindPageFile(req.path);
    if (file == nullptr) {
      refuse(res, 404, "not found");
      return;
    }
    res.set_content(reinterpret_cast<const char*>(file->data.data()), file->data.size(),
                    std::string(file->mime_type).c_str());
  });
}

Error LoopbackShell::Serve() {
  if (settings_.on_startup) Go(settings_.on_startup);
  serving_ = true;
  bool ok = stop_requested_ || server_.listen_after_bind();
  listen_returned_ = true;
  if (settings_.on_shutdown) settings_.on_shutdown();
  if (!ok) return Error::New("the HTTP server stopped with an error");
  return {};
}

void LoopbackShell::Stop() {
  stop_requested_ = true;
  if (!serving_) return;  // Serve will see the request before it listens
  // The server ignores a stop until its accept loop runs; Serve may be just
  // about to start it.
  while (!server_.is_running() && !listen_returned_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_.stop();
}

Error RunLoopbackShell(const std::string& host, uint16_t port, const WindowSettings& settings) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto shell = LoopbackShell::Listen(host, port, settings);
  if (!shell.ok()) return shell.error();
  std::printf("%s\n", (*shell)->URL().c_str());
  std::fflush(stdout);

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    (*shell)->Stop();
  });
  Error err = (*shell)->Serve();
  pthread_kill(stopper.native_handle(), SIGTERM);  // ends the wait when the server stopped alone
  stopper.join();
  return err;
}

}  // namespace korvel::shell
