/*
 * Builds error values as nodes behind a shared pointer, where a null pointer means success and the
 * node's address is the error's identity. The text is composed once, when a node is made, while
 * links to the cause, the members and the general error are kept beside it for later identity
 * tests. Nodes are not changed after they are handed out, so copies of an error share one. Adding
 * context therefore makes a new node that points to the old one.
 */
#include "base/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/errno_text.h"

namespace korvel {

struct Error::Impl {
  std::string message;
  Error cause;                 // set when wrapping
  Error general;               // set for a special case of another error
  std::vector<Error> members;  // set when joining
  // Zero means that no number is attached.
  int errnum = 0;
};

Error Error::New(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  return Error(std::move(impl));
}

Error Error::Wrap(std::string message, const Error& cause) {
  if (!cause) return New(std::move(message));
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->message += ": ";
  impl->message += cause.Message();
  impl->cause = cause;
  return Error(std::move(impl));
}

Error Error::WrapAs(const Error& kind, const Error& cause) {
  // Returns kind itself, not a copy, so the result still equals the sentinel.
  if (!cause) return kind;
  auto impl = std::make_shared<Impl>();
  impl->message = kind.Message();
  impl->message += ": ";
  impl->message += cause.Message();
  impl->cause = cause;
  impl->members.push_back(kind);  // only for Is(); the text is built above
  return Error(std::move(impl));
}

Error Error::Join(const std::vector<Error>& errors) { return Join(errors, "\n"); }

Error Error::Join(const std::vector<Error>& errors, std::string_view separator) {
  auto impl = std::make_shared<Impl>();
  for (const Error& e : errors) {
    if (!e) continue;
    // The member list doubles as the "not first" mark, so skipped errors leave no stray separator:
    // {a, empty, b} gives "a", separator, "b".
    if (!impl->members.empty()) impl->message += separator;
    impl->message += e.Message();
    impl->members.push_back(e);
  }
  if (impl->members.empty()) return Error();
  return Error(std::move(impl));
}

Error Error::Join(const Error& joined, const Error& next) {
  if (!next) return joined;
  if (!joined) return next;
  // Flatten so that a long run of joins stays one list rather than a deep tree.
  std::vector<Error> members;
  // Only a plain join may be opened up. A node with a cause, a general error or a number carries
  // more than its member list, and WrapAs also fills members, so flattening it would lose its text
  // and cause.
  if (!joined.impl_->members.empty() && !joined.impl_->cause && !joined.impl_->general &&
      joined.impl_->errnum == 0) {
    members = joined.impl_->members;
  } else {
    members.push_back(joined);
  }
  // A join passed as next goes in whole, as one member.
  members.push_back(next);
  return Join(members);
}

Error Error::FromErrno(std::string_view op, int errnum) {
  return FromErrno(op, errnum, ErrnoText(errnum));
}

Error Error::FromErrno(std::string_view op, int errnum, std::string_view text) {
  std::string msg(op);
  if (!msg.empty()) msg += ": ";
  // Lower-case the first letter so that texts read like every other message.
  std::string t(text);
  // Plain ASCII arithmetic, independent of the locale: "Connection refused" becomes "connection
  // refused".
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  msg += t;
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(msg);
  impl->errnum = errnum;
  return Error(std::move(impl));
}

const std::string& Error::Message() const {
  // The method returns a reference, so the empty error needs a string that outlives the call.
  static const std::string kEmpty;
  return impl_ ? impl_->message : kEmpty;
}

bool Error::Is(const Error& target) const {
  // An empty error matches only another empty one. This also ends the recursion below: an unset
  // cause or general error compares unequal to a non-empty target.
  if (!impl_ || !target.impl_) return impl_ == target.impl_;
  if (impl_ == target.impl_) return true;
  if (impl_->cause.Is(target)) return true;
  if (impl_->general.Is(target)) return true;
  for (const Error& m : impl_->members) {
    if (m.Is(target)) return true;
  }
  return false;
}

int Error::Errno() const {
  // Follows causes only; numbers held by joined members or by the general error are not found.
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.impl_.get()) {
    if (p->errnum != 0) return p->errnum;
  }
  return 0;
}

Error Error::Unwrap() const { return impl_ ? impl_->cause : Error(); }

Error Error::SpecialCaseOf(const Error& general) const {
  if (!impl_) return Error();
  // Copying the node keeps text, cause, members and number, while the new address gives the
  // identity of its own.
  auto impl = std::make_shared<Impl>(*impl_);
  impl->general = general;
  return Error(std::move(impl));
}

const Error kEndOfStream = Error::New("EOF");
const Error kUnexpectedEOF = Error::New("unexpected EOF");
const Error kShortBuffer = Error::New("short buffer");
// Defined after kShortBuffer in the same file, so it is initialised after it.
// The text is spelled out: C libraries word EMSGSIZE differently.
const Error kDatagramTruncated =
    Error::FromErrno("", EMSGSIZE, "message too long").SpecialCaseOf(kShortBuffer);
const Error kNetClosed = Error::New("use of closed network connection");
const Error kTimeout = Error::New("i/o timeout");
const Error kDeviceClosed = Error::New("network device already closed");
const Error kContextCanceled = Error::New("context canceled");
const Error kDeadlineExceeded = Error::New("context deadline exceeded");

void Panic(std::string_view message) {
  // The view need not end in a null byte, so its length is passed as the precision.
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace korvel
