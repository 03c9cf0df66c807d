/*
 * Turns a ws or wss URL and a stream endpoint into a function that opens a new WebSocket
 * connection on each call. The URL is parsed and the options are applied once, when the endpoint
 * is made. The resulting function keeps both and hands them to connect, which gets a stream, adds
 * TLS for wss, runs the opening handshake and passes the bytes left over from it to the connection
 * object. The stream and packet forms share this path and differ just in the interface type they
 * return.
 */
#include "transport/websocket/endpoint.h"

#include <cctype>

#include "base/hostport.h"
#include "transport/tls/stream_conn.h"
#include "transport/websocket/conn.h"

namespace korvel::websocket {
namespace {

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // as written, with any port
  std::string target;  // path and query, "/" when empty
};

Result<ParsedURL> parseURL(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return Error::Wrap("url is invalid", Errorf("parse \"{}\": {}", text, why));
  };
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return invalid("missing protocol scheme");
  ParsedURL url;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return invalid("first path segment in URL cannot contain colon");
    }
    url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // The loop above also lets digits and signs through, so a scheme such as "1ws" is refused here.
  // Index 0 exists because colon is not 0.
  if (!std::isalpha(static_cast<unsigned char>(url.scheme[0]))) {
    return invalid("missing protocol scheme");
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return invalid("missing host");
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  url.host = std::string(rest.substr(0, end));
  if (url.host.empty()) return invalid("missing host");
  for (char c : url.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '%' || c == '"' || c == '<' || c == '>') {
      return invalid("invalid character in host name");
    }
  }
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  // A fragment is not part of an HTTP request target, so "/a#b" becomes "/a".
  if (size_t hash = target.find('#'); hash != std::string_view::npos) {
    target = target.substr(0, hash);
  }
  url.target = target.empty() || target[0] != '/' ? "/" + std::string(target) : std::string(target);
  return url;
}

std::string osName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string architecture() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// Clang defines __GNUC__ too, so it has to be tested before GCC.
std::string toolchain() {
#if defined(__clang__)
  return fmt::format("clang{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
  return fmt::format("msvc{}", _MSC_FULL_VER);
#else
  return "unknown";
#endif
}

// Opens one WebSocket connection: a stream from the endpoint (wrapped in TLS for
// "wss"), the opening handshake, both bounded by ctx.
Result<std::shared_ptr<webSocketConn>> connect(const Context& ctx, const ParsedURL& url,
                                               transport::StreamEndpoint& endpoint,
                                               const Options& options) {
  // Checked before a stream is opened, so a wrong scheme costs no connection. The error shows when
  // the endpoint function is called, not when it is made.
  if (url.scheme != "ws" && url.scheme != "wss") {
    return Error::New("malformed ws or wss URL");
  }
  Result<transport::StreamConnPtr> stream = endpoint.ConnectStream(ctx);
  if (!stream) return stream.error();
  transport::StreamConnPtr conn = std::move(*stream);
  if (url.scheme == "wss") {
    std::string host = url.host;
    // The name given to TLS must not carry the port: "example.com:443" gives "example.com". When
    // the split fails, the host stays as written.
    if (Result<HostPort> hp = SplitHostPort(host)) host = hp->host;
    auto secured = tls::WrapConn(ctx, conn, host, options.tlsConfig);
    if (!secured) return secured.error();
    conn = std::move(*secured);
  }
  // The end of ctx closes the stream, which wakes a handshake waiting for an answer.
  DoneRegistration wake = ctx.OnDone([conn] { conn->Close(); });
  Result<std::vector<uint8_t>> rest = ClientHandshake(*conn, url.host, url.target, options.headers);
  // Dropped before the result is used, so that a ctx ending later does not close a connection
  // already handed out.
  wake.Reset();
  // Closing the stream at the end of ctx makes the handshake fail with a secondary error, so the
  // error of ctx takes precedence. It also wins over a handshake that succeeded, as the stream may
  // be closed by then.
  Error err = ctx.Done() ? ctx.Err() : rest ? Error() : rest.error();
  if (err) {
    conn->Close();
    return err;
  }
  return std::make_shared<webSocketConn>(std::move(conn), std::move(*rest));
}

Result<std::pair<ParsedURL, Options>> newEndpoint(std::string_view url_text,
                                                  const std::vector<Option>& option_funcs) {
  Result<ParsedURL> url = parseURL(url_text);
  if (!url) return url.error();
  Options options;
  // Goes in before the options run, so that WithHeader("User-Agent", ...) replaces it.
  options.headers.emplace_back("User-Agent", UserAgent());
  for (const Option& option : option_funcs) option(options);
  return std::pair{std::move(*url), std::move(options)};
}

}  // namespace

Option WithHeader(std::string name, std::string value) {
  return [name = std::move(name), value = std::move(value)](Options& options) {
    // Names are compared with their case. One that differs only in case adds a second entry, and
    // the later entry wins in ClientHandshake, where setting a field ignores case.
    for (auto& [n, v] : options.headers) {
      if (n == name) {
        v = value;
        return;
      }
    }
    options.headers.emplace_back(name, value);
  };
}

Option WithTLSConfig(std::vector<tls::ClientOption> tls_options) {
  return
      [tls_options = std::move(tls_options)](Options& options) { options.tlsConfig = tls_options; };
}

std::string UserAgent() {
  return fmt::format("Varnick ({}; {}; {})", osName(), architecture(), toolchain());
}

Result<StreamEndpointFunc> NewStreamEndpoint(std::string_view url,
                                             transport::StreamEndpointPtr endpoint,
                                             std::vector<Option> options) {
  auto made = newEndpoint(url, options);
  if (!made) return made.error();
  // The function owns the parsed URL and the options and shares ownership of endpoint, so it may
  // outlive the arguments. Calls only read the captured values.
  return StreamEndpointFunc(
      [made = std::move(*made), endpoint](const Context& ctx) -> Result<transport::StreamConnPtr> {
        auto conn = connect(ctx, made.first, *endpoint, made.second);
        if (!conn) return conn.error();
        return transport::StreamConnPtr(std::move(*conn));
      });
}

Result<PacketEndpointFunc> NewPacketEndpoint(std::string_view url,
                                             transport::StreamEndpointPtr endpoint,
                                             std::vector<Option> options) {
  auto made = newEndpoint(url, options);
  if (!made) return made.error();
  return PacketEndpointFunc(
      [made = std::move(*made), endpoint](const Context& ctx) -> Result<transport::ConnPtr> {
        auto conn = connect(ctx, made.first, *endpoint, made.second);
        if (!conn) return conn.error();
        return transport::ConnPtr(std::move(*conn));
      });
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (path.empty() || path[0] != '/') out += '/';
  for (unsigned char c : path) {
    // Letters, digits and these marks stay. Another byte becomes "%" and two hex digits, high half
    // first, so "?" (0x3F) gives "%3F" and cannot start a query. "%" is escaped too, which turns
    // an already escaped "%20" into "%2520".
    if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace korvel::websocket
