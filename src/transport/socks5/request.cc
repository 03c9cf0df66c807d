/*
 * Performs the client side of a SOCKS5 exchange. The request function encodes the destination,
 * packs all messages into one buffer and writes it, and then reads the answers in the order the
 * proxy sends them: method choice, authentication status if there is one, reply code and bound
 * address. Each step reads exactly its own bytes, so the next one starts at the right place. After
 * an error, part of the exchange may remain unread on the connection.
 */
#include "transport/socks5/request.h"

#include <array>
#include <cstring>

#include "transport/socks5/reply_code.h"

namespace korvel::socks5 {
namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthVersion = 1;
constexpr uint8_t kMethodNoAuth = 0;
constexpr uint8_t kMethodUserPass = 2;
constexpr size_t kMaxCredentialLength = 255;

// Greeting (3) + authentication (3 + 255 + 255) + request header (3) + address.
constexpr size_t kMaxRequestSize = 3 + 3 + 2 * kMaxCredentialLength + 3 + kMaxEncodedAddressSize;

// Appends to a fixed array without bounds checks, relying on kMaxRequestSize to cover the largest
// request. A new field in the request must therefore be added to that sum as well.
class RequestBuilder {
 public:
  void Put(uint8_t b) { buf_[len_++] = b; }
  void Put(ConstBytes bytes) {
    std::memcpy(buf_.data() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
  }
  // Writes one length byte and then the text: "bob" becomes 3, 'b', 'o', 'b'. The cast keeps the
  // length intact only up to 255.
  void PutCredential(std::string_view s) {
    Put(static_cast<uint8_t>(s.size()));
    Put(AsBytes(s));
  }
  ConstBytes View() const { return ConstBytes(buf_.data(), len_); }

 private:
  std::array<uint8_t, kMaxRequestSize> buf_;
  size_t len_ = 0;
};

Error readMethodSelection(transport::Conn& conn, const std::optional<Credentials>& credentials) {
  uint8_t reply[2];
  if (IoResult r = ReadFull(conn, reply); r.err) {
    return Wrapf(r.err, "failed to read method server response");
  }
  if (reply[0] != kVersion) return Errorf("invalid protocol version {}. Expected 5", reply[0]);
  const uint8_t method = reply[1];
  // No status message belongs to this method; reading one here would swallow the start of the
  // request's reply.
  if (method == kMethodNoAuth) return Error();
  if (method != kMethodUserPass) {
    return Errorf("unsupported SOCKS authentication method {}. Expected 2", method);
  }
  // We offered no authentication, so no status will follow our request: waiting
  // for one would hang until the proxy gives up.
  if (!credentials) {
    return Error::New("proxy requires username/password authentication, but none was configured");
  }
  uint8_t status[2];
  if (IoResult r = ReadFull(conn, status); r.err) {
    return Wrapf(r.err, "failed to read authentication version and status");
  }
  if (status[0] != kAuthVersion) {
    return Errorf("invalid authentication version {}. Expected 1", status[0]);
  }
  if (status[1] != 0) return Errorf("authentication failed: {}", status[1]);
  return Error();
}

}  // namespace

// The limit of 255 is what a one-byte length can express. The first failing check wins, so an
// empty username with a 300-byte password is reported as a username error.
Error ValidateCredentials(std::string_view username, std::string_view password) {
  if (username.size() > kMaxCredentialLength) return Error::New("username exceeds 255 bytes");
  if (username.empty()) return Error::New("username must be at least 1 byte");
  if (password.size() > kMaxCredentialLength) return Error::New("password exceeds 255 bytes");
  if (password.empty()) return Error::New("password must be at least 1 byte");
  return Error();
}

Result<Address> request(transport::Conn& conn, Command command, std::string_view destination,
                        const std::optional<Credentials>& credentials) {
  // Encoding comes first so that a bad destination fails before anything has been written to the
  // connection.
  EncodedAddress target;
  if (Error err = EncodeAddress(destination, target)) {
    return Wrapf(err, "failed to create SOCKS5 address");
  }
  RequestBuilder req;
  req.Put(kVersion);
  req.Put(1);  // one method offered
  if (credentials) {
    req.Put(kMethodUserPass);
    // Authentication messages carry their own version number, 1, and not the protocol's 5.
    req.Put(kAuthVersion);
    req.PutCredential(credentials->username);
    req.PutCredential(credentials->password);
  } else {
    req.Put(kMethodNoAuth);
  }
  req.Put(kVersion);
  req.Put(command);
  req.Put(0);  // reserved
  req.Put(target.View());
  if (IoResult w = WriteAll(conn, req.View()); w.err) {
    return Wrapf(w.err, "failed to write combined SOCKS5 request");
  }

  if (Error err = readMethodSelection(conn, credentials)) return err;

  // Only the fixed part is read here. The address after it varies in length and is left to
  // ReadAddress.
  uint8_t reply[3];
  if (IoResult r = ReadFull(conn, reply); r.err) {
    return Wrapf(r.err, "failed to read connect server response");
  }
  if (reply[0] != kVersion) return Errorf("invalid protocol version {}. Expected 5", reply[0]);
  if (reply[1] != 0) return ReplyCodeError(reply[1]);

  // The address has to be consumed even by a caller with no use for it, because whatever follows
  // it on the connection belongs to the tunnelled stream.
  Result<Address> bound = ReadAddress(conn);
  if (!bound) return Wrapf(bound.error(), "failed to read bound address");
  return bound;
}

}  // namespace korvel::socks5
