/*
 * Answers a DNS question by POSTing it over HTTPS and checking the message that comes back. The
 * constructor parses the URL only for the host that certificates are checked against, and gives
 * the client a dial function bound to one fixed address. Query parses the same URL again for
 * authority and path, builds the body, posts it, then unpacks and checks the answer. Errors are
 * tagged by the stage that failed.
 */
#include "dns/https_resolver.h"

#include "dns/check_response.h"
#include "dns/ensure_port.h"
#include "dns/errors.h"

namespace korvel::dns {
namespace {

constexpr size_t kHTTPSBufferSize = 512;

struct HTTPSURL {
  std::string host;       // without brackets
  std::string authority;  // as written
  std::string path;
};

Result<HTTPSURL> parseURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return Errorf("unsupported URL scheme in {}", url);
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find_first_of("/?#");
  HTTPSURL parsed;
  parsed.authority = std::string(rest.substr(0, slash));
  std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  // A URL may go from host straight to query or fragment: "?x" becomes "/?x", and "#f" becomes
  // "/#f", which the next step cuts to "/".
  parsed.path = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  if (size_t hash = parsed.path.find('#'); hash != std::string::npos) parsed.path.resize(hash);
  std::string_view authority = parsed.authority;
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return Errorf("invalid host in URL {}", url);
  }
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Errorf("invalid host in URL {}", url);
    // "[::1]:8443" gives host "::1", while the authority keeps its brackets and port. "[]" leaves
    // an empty host, rejected below.
    parsed.host = std::string(authority.substr(1, close - 1));
  } else {
    // Without a colon rfind returns npos, so the whole authority is the host.
    parsed.host = std::string(authority.substr(0, authority.rfind(':')));
  }
  if (parsed.host.empty()) return Errorf("invalid host in URL {}", url);
  return parsed;
}

}  // namespace

httpsResolver::httpsResolver(transport::StreamDialerPtr dialer, std::string address,
                             std::string url)
    : url_(std::move(url)) {
  Result<HTTPSURL> parsed = parseURL(url_);
  // A constructor cannot return the parse error. Query parses the URL again and fails there,
  // before the client is used.
  std::string server_name = parsed ? parsed->host : std::string();
  client_ = std::make_unique<HTTPSClient>(
      [dialer = std::move(dialer),
       address = std::move(address)](const Context& ctx) -> Result<transport::StreamConnPtr> {
        Result<transport::StreamConnPtr> conn = dialer->DialStream(ctx, address);
        // This error travels back through Post, so Query wraps it once more as a receive failure.
        if (!conn) return nestedError(kErrDial, conn.error());
        return conn;
      },
      std::move(server_name));
}

Result<Message> httpsResolver::Query(const Context& ctx, const Question& q) {
  HTTPRequest request;
  request.Body.reserve(kHTTPSBufferSize);
  // The ID written here must equal the one given to checkResponse below; both are 0.
  if (Error err = appendRequest(0, request.Body, q)) {
    return nestedError(kErrBadRequest, Wrapf(err, "append request failed"));
  }
  Result<HTTPSURL> url = parseURL(url_);
  if (!url) return nestedError(kErrBadRequest, Wrapf(url.error(), "create HTTP request failed"));
  request.Authority = url->authority;
  request.Path = url->path;

  Result<HTTPResponsePtr> response = client_->Post(ctx, request);
  if (!response) {
    return nestedError(kErrReceive, Wrapf(response.error(), "failed to get HTTP response"));
  }
  // Any other status, even another 2xx, is a failure, and the body is dropped unread.
  if ((*response)->Status() != 200) {
    return nestedError(kErrReceive, Errorf("got HTTP status {}", (*response)->Status()));
  }
  Result<std::vector<uint8_t>> body = (*response)->ReadBody(ctx);
  if (!body) return nestedError(kErrReceive, Wrapf(body.error(), "failed to read response"));
  Result<Message> msg = UnpackMessage(*body);
  if (!msg) {
    return nestedError(kErrBadResponse, Wrapf(msg.error(), "failed to unpack DNS response"));
  }
  if (Error err = checkResponse(0, q, msg->header, msg->Questions)) {
    return nestedError(kErrBadResponse, err);
  }
  return msg;
}

std::shared_ptr<httpsResolver> newHTTPSResolver(transport::StreamDialerPtr dialer,
                                                std::string_view server_address,
                                                std::string_view url) {
  // The default port is added here, not in the constructor, which dials its address exactly as
  // given.
  return std::make_shared<httpsResolver>(std::move(dialer), ensurePort(server_address, "443"),
                                         std::string(url));
}

ResolverPtr NewHTTPSResolver(transport::StreamDialerPtr dialer, std::string_view server_address,
                             std::string_view url) {
  return newHTTPSResolver(std::move(dialer), server_address, url);
}

}  // namespace korvel::dns
