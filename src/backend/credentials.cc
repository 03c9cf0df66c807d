#include "backend/credentials.h"

#include "base/json.h"

namespace korvel::backend {
namespace {

constexpr size_t kMaxEmailBytes = 254;

// A pragmatic check: one "@" with text on both sides, a dot in the domain, no
// blanks or control characters. The real test of an address is mail reaching it.
bool plausibleEmail(std::string_view email) {
  if (email.size() > kMaxEmailBytes) return false;
  for (char c : email) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0 ||
      email.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view domain = email.substr(at + 1);
  size_t dot = domain.find('.');
  return dot != std::string_view::npos && dot != 0 && domain.back() != '.';
}

// Counts code points, not bytes, so that a password of accented letters is
// judged by what the user typed.
size_t utf8Length(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

Result<Credentials> ParseCredentials(std::string_view body) {
  auto json = JsonParse(body);
  if (!json.ok()) return Wrapf(json.error(), "invalid JSON");
  if (!json->is_object()) return Error::New("the body must be a JSON object");
  Credentials credentials;
  JsonObjectReader reader(*json, "credentials");
  reader.String("email", credentials.email);
  reader.String("password", credentials.password);
  if (reader.error()) return Error::New("email and password must be strings");
  if (credentials.email.empty()) return Error::New("email is required");
  if (credentials.password.empty()) return Error::New("password is required");
  if (!plausibleEmail(credentials.email)) return Error::New("email is not a valid address");
  if (utf8Length(credentials.password) < kMinPasswordLength) {
    return Errorf("password must be at least {} characters", kMinPasswordLength);
  }
  if (credentials.password.size() > kMaxPasswordBytes) {
    return Errorf("password must be at most {} bytes", kMaxPasswordBytes);
  }
  return credentials;
}

}  // namespace korvel::backend
