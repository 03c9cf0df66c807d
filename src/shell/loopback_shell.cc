#include "shell/loopback_shell.h"

#include <cstdio>
#include <thread>

#include "base/hostport.h"
#include "base/logger.h"
#include "base/secure_random.h"
#include "base/stop_requests.h"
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

// How often an open check-in stream looks whether the page is still there. A
// closed window is seen within about this, well inside the grace period.
constexpr auto kCheckInTurn = std::chrono::seconds(1);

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
                             const WindowSettings& settings, PagePresence* presence)
    : host_(std::move(host)),
      port_(port),
      token_(std::move(token)),
      settings_(settings),
      guard_(token_, host_, port_),
      presence_(presence) {}

LoopbackShell::~LoopbackShell() = default;

Result<std::unique_ptr<LoopbackShell>> LoopbackShell::Listen(const std::string& host, uint16_t port,
                                                             const WindowSettings& settings,
                                                             PagePresence* presence) {
  if (settings.bound == nullptr) return Error::New("no operations are bound to the page");
  auto token = newToken();
  if (!token.ok()) return Wrapf(token.error(), "cannot make an access token");

  auto shell =
      std::unique_ptr<LoopbackShell>(new LoopbackShell(host, port, *token, settings, presence));
  httplib::Server& server = shell->server_;
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server.set_payload_max_length(kMaxBody);
  // The library's default adds SO_REUSEPORT, which would let a second program
  // share the port and take some of the page's requests.
  server.set_socket_options([](socket_t sock) {
#ifdef _WIN32
    // Windows' SO_REUSEADDR lets another program take the port over; exclusive
    // use is what the other systems give by default.
    BOOL yes = TRUE;
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
#else
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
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
  return fmt::format("http://{}/#token={}{}", JoinHostPort(host_, std::to_string(port_)), token_,
                     presence_ != nullptr ? "&window=app" : "");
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
    bool window_call = presence_ != nullptr && req.path.starts_with("/window/");
    if (req.path.starts_with("/api/") || window_call) {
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

  if (presence_ != nullptr) installWindowRoutes();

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

void LoopbackShell::installWindowRoutes() {
  server_.Post("/window/alive", [this](const httplib::Request&, httplib::Response& res) {
    if (presence_->Opened()) Logf("App window: the page checked in");
    // An event stream: the server sends it unbuffered and uncompressed.
    res.set_chunked_content_provider(
        "text/event-stream",
        [this](size_t, httplib::DataSink& sink) { return keepCheckInOpen(sink); },
        [this](bool) { presence_->Closed(); });
  });
  server_.Post("/window/quit", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content("null", kJson);
    presence_->Quit();
  });
}

bool LoopbackShell::keepCheckInOpen(httplib::DataSink& sink) {
  {
    std::unique_lock lock(streams_mu_);
    if (streams_cv_.wait_for(lock, kCheckInTurn, [this] { return streams_end_; })) {
      sink.done();
      return true;
    }
  }
  // Writable and not closed by the peer; the comment line also shows the page
  // that the program is still there.
  return sink.is_writable() && sink.write(": alive\n\n", 9);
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
  {
    std::lock_guard lock(streams_mu_);
    streams_end_ = true;
    streams_cv_.notify_all();
  }
  if (!serving_) return;  // Serve will see the request before it listens
  // The server ignores a stop until its accept loop runs; Serve may be just
  // about to start it.
  while (!server_.is_running() && !listen_returned_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_.stop();
}

Error RunLoopbackShell(const std::string& host, uint16_t port, const WindowSettings& settings) {
  // Listening starts no thread yet.
  auto shell = LoopbackShell::Listen(host, port, settings);
  if (!shell.ok()) return shell.error();
  StopRequests stop_requests([&shell] { (*shell)->Stop(); });  // ends before the shell
  std::printf("%s\n", (*shell)->URL().c_str());
  std::fflush(stdout);
  return (*shell)->Serve();
}

}  // namespace korvel::shell
