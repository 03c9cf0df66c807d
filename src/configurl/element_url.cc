#include "configurl/element_url.h"

#include <algorithm>

#include "configurl/masking.h"
#include "configurl/percent_encoding.h"

namespace korvel::configurl {
namespace {

constexpr auto npos = std::string_view::npos;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlphaNum(char c) { return isLetter(c) || isDigit(c); }

char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// "/" and "?" are accepted because the user-info runs to the last "@": a
// password that holds them unescaped is still read as a password.
bool isValidUserInfo(std::string_view userinfo) {
  constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@/?";
  return std::all_of(userinfo.begin(), userinfo.end(),
                     [&](char c) { return isAlphaNum(c) || kAllowed.find(c) != npos; });
}

bool isValidHostCharacter(char c) {
  constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]<>\"%";
  return static_cast<unsigned char>(c) >= 0x80 || isAlphaNum(c) || kAllowed.find(c) != npos;
}

// "" or ":" followed by decimal digits (possibly none).
bool isValidOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  return std::all_of(colon_port.begin() + 1, colon_port.end(), isDigit);
}

// The reason texts stay generic: quoting a piece of the element could quote a
// piece of a key.
class ElementParser {
 public:
  explicit ElementParser(std::string_view text) : text_(text) {}

  Result<ElementURL> Parse() {
    ElementParts parts = SplitElement(text_);
    std::string_view before_tag = text_.substr(0, text_.find('#'));
    if (hasControlCharacter(before_tag)) return fail("invalid control character in URL");
    if (parts.Fragment) {
      // A tag is a label: one that does not decode is kept as written.
      auto fragment = PercentDecode(*parts.Fragment, false);
      url_.Fragment = fragment.ok() ? std::move(fragment).value() : std::string(*parts.Fragment);
    }
    if (!parts.HasScheme || parts.Scheme.empty()) return fail("missing protocol scheme");
    if (!IsValidScheme(parts.Scheme)) return fail("invalid character in protocol scheme");
    url_.Scheme.resize(parts.Scheme.size());
    std::transform(parts.Scheme.begin(), parts.Scheme.end(), url_.Scheme.begin(), toLower);
    if (parts.Query) url_.RawQuery = std::string(*parts.Query);
    url_.Opaque = std::string(parts.Opaque);
    if (parts.HasAuthority) {
      if (parts.RawUserInfo) {
        if (Error err = parseUserInfo(*parts.RawUserInfo)) return err;
      }
      if (Error err = parseHost(parts.Host)) return err;
    }
    if (!PercentDecode(parts.Path, false).ok()) return fail("invalid URL escape in path");
    url_.Path = std::string(parts.Path);
    url_.Text = std::string(text_);
    return std::move(url_);
  }

 private:
  Error fail(std::string_view reason) const {
    return Errorf("parse \"{}\": {}", MaskElementForMessage(text_), reason);
  }

  Error parseUserInfo(std::string_view userinfo) {
    if (!isValidUserInfo(userinfo)) return fail("invalid character in user info");
    UserInfo user;
    size_t colon = userinfo.find(':');
    auto username = PercentDecode(userinfo.substr(0, colon), false);
    if (!username.ok()) return fail("invalid URL escape in user info");
    user.Username = std::move(username).value();
    if (colon != npos) {
      auto password = PercentDecode(userinfo.substr(colon + 1), false);
      if (!password.ok()) return fail("invalid URL escape in user info");
      user.Password = std::move(password).value();
      user.PasswordSet = true;
    }
    url_.User = std::move(user);
    return {};
  }

  // Only the port after the last ":" outside brackets is checked; other colons
  // stay in the host and fail later, when the address is dialed.
  Error parseHost(std::string_view host) {
    std::string_view colon_port;
    if (host.starts_with('[')) {
      size_t close = host.rfind(']');
      if (close == npos) return fail("missing ']' in host");
      colon_port = host.substr(close + 1);
    } else if (size_t colon = host.rfind(':'); colon != npos) {
      colon_port = host.substr(colon);
    }
    if (!isValidOptionalPort(colon_port)) return fail("invalid port after host");
    if (!std::all_of(host.begin(), host.end(), isValidHostCharacter)) {
      return fail("invalid character in host name");
    }
    if (!PercentDecode(host, false).ok()) return fail("invalid URL escape in host");
    url_.Host = std::string(host);
    return {};
  }

  std::string_view text_;
  ElementURL url_;
};

}  // namespace

bool IsValidScheme(std::string_view scheme) {
  if (scheme.empty() || !isLetter(scheme[0])) return false;
  return std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return isAlphaNum(c) || c == '+' || c == '-' || c == '.'; });
}

ElementParts SplitElement(std::string_view text) {
  ElementParts parts;
  if (size_t hash = text.find('#'); hash != npos) {
    parts.Fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  size_t colon = text.find(':');
  if (colon == npos) return parts;
  parts.HasScheme = true;
  parts.Scheme = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);

  if (!rest.starts_with("//")) {
    size_t question = rest.find('?');
    if (question != npos) parts.Query = rest.substr(question + 1);
    std::string_view body = rest.substr(0, question);
    (body.starts_with('/') ? parts.Path : parts.Opaque) = body;
    return parts;
  }
  parts.HasAuthority = true;
  rest = rest.substr(2);
  if (size_t at = rest.rfind('@'); at != npos) {
    parts.RawUserInfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
  }
  size_t host_end = rest.find_first_of("/?");
  parts.Host = rest.substr(0, host_end);
  rest = host_end == npos ? std::string_view() : rest.substr(host_end);
  size_t question = rest.find('?');
  if (question != npos) parts.Query = rest.substr(question + 1);
  parts.Path = rest.substr(0, question);
  return parts;
}

Result<ElementURL> ParseElementURL(std::string_view text) { return ElementParser(text).Parse(); }

std::string ElementURL::Redacted() const { return MaskElementForMessage(Text); }

}  // namespace korvel::configurl
