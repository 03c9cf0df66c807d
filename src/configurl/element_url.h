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
  std::string Fragment;  // without "#", decoded when it decodes, else as written
  std::string Text;      // the element as it was parsed

  // The element for messages: MaskElementForMessage of its text.
  std::string Redacted() const;
};

// The raw pieces of one element, as both the parser and the masking read them.
// Nothing is validated or decoded here.
struct ElementParts {
  std::string_view Scheme;  // before the first ":" (when there is one)
  bool HasScheme = false;   // whether a ":" was found
  bool HasAuthority = false;
  std::string_view Opaque;
  std::optional<std::string_view> RawUserInfo;  // before the last "@", escaped
  std::string_view Host;
  std::string_view Path;
  std::optional<std::string_view> Query;
  std::optional<std::string_view> Fragment;
};

// Splits an element: the tag from the first "#"; the scheme before the first
// ":". After "//" the user-info runs to the LAST "@" before the tag, so a
// password may hold "@", "/" and "?" unescaped and its pieces never end up in
// the host; the host then runs to the next "/" or "?". Without "//" the text up
// to "?" is the opaque part (or a path when it begins with "/").
ElementParts SplitElement(std::string_view text);

// A letter, then letters, digits, "+", "-" and ".".
bool IsValidScheme(std::string_view scheme);

// Parses one element. The parser is lenient in the ways the element types rely
// on (extra ":" in a host are kept; a tag is a label and never fails) and strict
// about malformed escapes and ports. Errors read `parse "<masked element>":
// <reason>`; no reason quotes any part of the text.
Result<ElementURL> ParseElementURL(std::string_view text);

}  // namespace korvel::configurl
