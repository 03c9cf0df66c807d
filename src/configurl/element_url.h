#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvel::configurl {

// Credentials written before the last "@" of an element's authority, decoded.
struct UserInfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;  // whether a ":" followed the user name
};

// One element of a config URL, split into the parts the element types read.
struct ElementURL {
  std::string Scheme;  // lower-cased: the element's type name
  std::string Opaque;  // what follows "scheme:" when it does not begin with "/", raw
  std::optional<UserInfo> User;
  std::string Host;      // as written, with any ":port"
  std::string Path;      // as written
  std::string RawQuery;  // without "?", undecoded
  std::string Fragment;  // without "#", decoded

  // The element as text without its user-info, fit for logs and error messages.
  std::string Redacted() const;
};

// Parses one element. The parser is lenient in the ways the element types rely
// on (extra ":" in a host are kept) and strict about malformed escapes and ports.
// Errors read `parse "<element>": <reason>`, the element shown without user-info;
// no reason quotes any part of the text.
Result<ElementURL> ParseElementURL(std::string_view text);

// Removes everything that may be user-info from raw element text: from just after
// the first "//" through the last "@" that follows it. Deliberately greedy: a key
// holding an unescaped "/", "?" or "#" is split by the parser in odd places, and
// its pieces must not surface in a message either.
std::string StripUserInfo(std::string_view text);

}  // namespace korvel::configurl
