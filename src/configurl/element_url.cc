#include "configurl/element_url.h"

#include <algorithm>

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

bool isValidScheme(std::string_view scheme) {
  if (scheme.empty() || !isLetter(scheme[0])) return false;
  return std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return isAlphaNum(c) || c == '+' || c == '-' || c == '.'; });
}

bool isValidUserInfo(std::string_view userinfo) {
  constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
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
// piece of a key that the parser split in an unexpected place.
class ElementParser {
 public:
  explicit ElementParser(std::string_view text) : text_(text) {}

  Result<ElementURL> Parse() {
    if (hasControlCharacter(text_)) return fail("invalid control character in URL");
    std::string_view rest = text_;
    if (size_t hash = rest.find('#'); hash != npos) {
      auto fragment = PercentDecode(rest.substr(hash + 1), false);
      if (!fragment.ok()) return fail("invalid URL escape in fragment");
      url_.Fragment = std::move(fragment).value();
      rest = rest.substr(0, hash);
    }
    size_t colon = rest.find(':');
    if (colon == 0 || colon == npos) return fail("missing protocol scheme");
    std::string_view scheme = rest.substr(0, colon);
    if (!isValidScheme(scheme)) return fail("invalid character in protocol scheme");
    url_.Scheme.resize(scheme.size());
    std::transform(scheme.begin(), scheme.end(), url_.Scheme.begin(), toLower);
    rest = rest.substr(colon + 1);

    if (size_t question = rest.find('?'); question != npos) {
      url_.RawQuery = std::string(rest.substr(question + 1));
      rest = rest.substr(0, question);
    }
    if (!rest.starts_with('/')) {
      url_.Opaque = std::string(rest);
      return std::move(url_);
    }
    if (rest.starts_with("//")) {
      rest = rest.substr(2);
      size_t slash = rest.find('/');
      std::string_view authority = rest.substr(0, slash);
      rest = slash == npos ? std::string_view() : rest.substr(slash);
      if (Error err = parseAuthority(authority)) return err;
    }
    if (!PercentDecode(rest, false).ok()) return fail("invalid URL escape in path");
    url_.Path = std::string(rest);
    return std::move(url_);
  }

 private:
  Error fail(std::string_view reason) const {
    return Errorf("parse \"{}\": {}", StripUserInfo(text_), reason);
  }

  Error parseAuthority(std::string_view authority) {
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != npos) {
      if (Error err = parseUserInfo(authority.substr(0, at))) return err;
      host = authority.substr(at + 1);
    }
    return parseHost(host);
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

Result<ElementURL> ParseElementURL(std::string_view text) { return ElementParser(text).Parse(); }

std::string StripUserInfo(std::string_view text) {
  size_t slashes = text.find("//");
  if (slashes == npos) return std::string(text);
  size_t authority = slashes + 2;
  size_t at = text.rfind('@');
  if (at == npos || at < authority) return std::string(text);
  std::string out(text.substr(0, authority));
  out += text.substr(at + 1);
  return out;
}

std::string ElementURL::Redacted() const {
  std::string text = Scheme + ":";
  if (!Opaque.empty()) {
    text += Opaque;
  } else {
    if (!Host.empty() || User.has_value()) text += "//" + Host;
    text += Path;
  }
  if (!RawQuery.empty()) text += "?" + RawQuery;
  if (!Fragment.empty()) text += "#" + EscapeFragment(Fragment);
  return StripUserInfo(text);
}

}  // namespace korvel::configurl
