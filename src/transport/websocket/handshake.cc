/*
 * Carries out the client side of the WebSocket opening handshake in one blocking exchange, with
 * Beast writing the request and parsing the answer over an adapter around the given stream. A
 * random key goes out with the request, and the answer counts only if it holds the hash derived
 * from that same key. Bytes read past the answer's header are returned, because they already
 * belong to the frames.
 */
#include "transport/websocket/handshake.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/base64.h"
#include "transport/websocket/beast_stream.h"

namespace korvel::websocket {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Past 16384 bytes of header the parser reports an error, which ends the handshake.
constexpr size_t kMaxResponseHeader = 16 * 1024;

// The hash runs over the base64 text of the key, not its 16 raw bytes. The 20 raw digest bytes are
// then encoded, giving 28 characters.
std::string expectedAccept(const std::string& key) {
  std::string text = key + std::string(kAcceptGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64StdEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

bool iequals(std::string_view a, std::string_view b) {
  return boost::beast::iequals(boost::beast::string_view(a.data(), a.size()),
                               boost::beast::string_view(b.data(), b.size()));
}

// For "keep-alive, Upgrade" the first pass drops "keep-alive," and the second trims the space and
// matches "upgrade" without regard to case.
bool tokenListHas(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The error recorded by the stream comes first, as Beast's code would hide the cause. An answer
// cut off midway becomes kUnexpectedEOF.
Error ioError(const BeastStream& stream, const boost::system::error_code& ec) {
  if (stream.LastError()) return stream.LastError();
  if (ec == boost::asio::error::eof || ec == http::error::end_of_stream ||
      ec == http::error::partial_message) {
    return kUnexpectedEOF;
  }
  return Errorf("websocket: bad handshake: {}", ec.message());
}

}  // namespace

Result<std::vector<uint8_t>> ClientHandshake(transport::StreamConn& conn, const std::string& host,
                                             const std::string& target, const HeaderList& headers) {
  uint8_t nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Error::New("websocket: no random key");
  const std::string key =
      Base64StdEncode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));

  http::request<http::empty_body> request{http::verb::get, target.empty() ? "/" : target, 11};
  request.set(http::field::host, host);
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, key);
  request.set(http::field::sec_websocket_version, "13");
  // Applied last, and set replaces a field of the same name, so a caller's "Host" takes the place
  // of the URL's.
  for (const auto& [name, value] : headers) request.set(name, value);

  BeastStream stream(conn);
  boost::system::error_code ec;
  http::write(stream, request, ec);
  if (ec) return ioError(stream, ec);

  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kMaxResponseHeader);
  http::read_header(stream, buffer, parser, ec);
  if (ec) return ioError(stream, ec);

  const auto& response = parser.get();
  // A missing field reads as an empty string and so fails its comparison. The accept value is
  // compared exactly, because case matters in base64.
  if (response.result() != http::status::switching_protocols ||
      !iequals(view(response[http::field::upgrade]), "websocket") ||
      !tokenListHas(view(response[http::field::connection]), "upgrade") ||
      view(response[http::field::sec_websocket_accept]) != expectedAccept(key)) {
    return Error::New("websocket: bad handshake");
  }
  // Nothing was offered, so nothing may be agreed.
  if (response.count(http::field::sec_websocket_extensions) != 0 ||
      response.count(http::field::sec_websocket_protocol) != 0) {
    return Error::New("websocket: bad handshake");
  }
  // read_header consumed just the header. What remains is copied out, since buffer ends with this
  // function.
  auto rest = buffer.data();
  const auto* begin = static_cast<const uint8_t*>(rest.data());
  return std::vector<uint8_t>(begin, begin + rest.size());
}

}  // namespace korvel::websocket
