#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel {

// An error value: empty on success, otherwise a message text. An error may wrap a
// cause (its text is then "message: cause") or join several errors (their texts
// one per line). Identity tests (`Is`) look through wrapping and joining, so a
// sentinel such as kEndOfStream stays recognisable however deep it sits.
class Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string message);
  // "message: cause". The result matches `Is` for everything `cause` matches.
  static Error Wrap(std::string message, const Error& cause);
  // "kind: cause" for an error that classifies its cause: the result matches `Is`
  // for `kind` as well as for everything `cause` matches, and Unwrap gives `cause`.
  static Error WrapAs(const Error& kind, const Error& cause);
  // Texts of the non-empty members, one per line. Empty members are skipped;
  // joining nothing (or only empty errors) yields the empty error.
  static Error Join(const std::vector<Error>& errors);
  // Like Join, with the texts separated by `separator` instead of line breaks.
  static Error Join(const std::vector<Error>& errors, std::string_view separator);
  // Appends `next` to `joined` (which may be empty) and returns the result.
  static Error Join(const Error& joined, const Error& next);
  // An error from an errno value, prefixed with the failed operation, e.g.
  // "connect: connection refused". `Errno()` of the result gives the number.
  static Error FromErrno(std::string_view op, int errnum);
  // The same with the system's own text for the failure (as Windows words it)
  // instead of the C library's text for `errnum`.
  static Error FromErrno(std::string_view op, int errnum, std::string_view text);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full text. Empty for the empty error.
  const std::string& Message() const;

  // True if this error, a cause it wraps, or a member it joins is `target`
  // (same identity, not merely the same text).
  bool Is(const Error& target) const;

  // The errno carried by this error or by the first wrapped cause that has one, else 0.
  int Errno() const;

  // The directly wrapped cause, or the empty error.
  Error Unwrap() const;

  // A new error with this one's text and errno and an identity of its own, for
  // which Is(general) holds too: a special case of a broader sentinel.
  Error SpecialCaseOf(const Error& general) const;

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// Formats with fmt and makes a new error. Use `Wrapf` when the text ends in the
// cause, so that identity tests still see the cause.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Wrapf(cause, "could not create PacketConn") → "could not create PacketConn: <cause>".
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)...), cause);
}

// Sentinels shared by the whole program.
extern const Error kEndOfStream;    // "EOF": a normal end of a stream
extern const Error kUnexpectedEOF;  // "unexpected EOF"
extern const Error kShortBuffer;    // "short buffer": the caller's buffer was too small
// "message too long" (Errno() == EMSGSIZE): a datagram did not fit the read
// buffer and the rest of it is lost. A special case of kShortBuffer: every
// datagram socket (UDP, and the Shadowsocks and SOCKS5 datagram sockets over it)
// reports a datagram larger than the caller's buffer with an error for which
// Is(kShortBuffer) holds, so one test recognises the case on every transport.
extern const Error kDatagramTruncated;
extern const Error kNetClosed;         // "use of closed network connection"
extern const Error kTimeout;           // "i/o timeout": a deadline of a connection passed
extern const Error kDeviceClosed;      // "network device already closed"
extern const Error kContextCanceled;   // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

// A programming error: writes the message to standard error and aborts.
[[noreturn]] void Panic(std::string_view message);

}  // namespace korvel

template <>
struct fmt::formatter<korvel::Error> : fmt::formatter<std::string_view> {
  auto format(const korvel::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
