#pragma once

#include <string>
#include <string_view>

namespace korvel::configurl {

// The text that stands for anything masked.
inline constexpr std::string_view kMask = "REDACTED";

// An element as logs and messages show it. Only what provably holds no
// credentials is kept: the type name (MaskTypeName), and a host that is
// provably a plain host (IsPlainHost). Every other part that is
// present (user-info, any other host such as a legacy key's base64, an opaque
// part, a path other than "/", a query, a tag) is replaced by REDACTED. The
// rule does not depend on the element's type and works on text that does not
// parse. This is the form for logs.
std::string MaskElement(std::string_view element);

// The same for error messages, which show an element without its user-info:
// the user-info is left out rather than replaced.
std::string MaskElementForMessage(std::string_view element);

// The type name of `element` as logs and messages show it: one of the element
// types, or a name that can be neither a key nor a user name. A key or
// "user:password@host" pasted without its type reads as a type name, so any
// other name is REDACTED when it is long enough to hold an encoded key (the
// shortest key, "aes-128-gcm:" and a one-byte password, is 18 characters of
// base64), when it is not a valid type name, or when the element holds an "@".
std::string MaskTypeName(std::string_view name, std::string_view element);

// A whole config text with every element masked, elements joined by "|".
std::string MaskConfig(std::string_view config);

// An IP address (IPv6 in brackets) or a DNS name of at least two labels of
// letters, digits and "-", optionally followed by ":" and a decimal port. No
// base64 text, percent escape or "user:password" pair has this form.
bool IsPlainHost(std::string_view host);

// A value taken from inside an element (an option, a number, a cipher name) as
// error messages quote it. A garbled "|" or a key written without its method
// can run another element's key or a password into such a value, so it is
// shown only when it cannot hold one: at most 32 bytes of printable ASCII or spaces
// without ":", "/", "@", "%", "#" or "|". Anything else is REDACTED.
std::string MaskValue(std::string_view value);

}  // namespace korvel::configurl
