#pragma once

#include "base/error.h"

namespace korvel::dns {

// The stage a resolver failed in. Every resolver error is one of these wrapping
// its cause (Error::WrapAs): its text is "<kind>: <cause>", Is() finds the kind
// and Unwrap() gives the cause.
extern const Error kErrBadRequest;   // "request input is invalid"
extern const Error kErrDial;         // "dial DNS resolver failed"
extern const Error kErrSend;         // "send DNS message failed"
extern const Error kErrReceive;      // "receive DNS message failed"
extern const Error kErrBadResponse;  // "response message is invalid"

inline Error nestedError(const Error& kind, const Error& cause) {
  return Error::WrapAs(kind, cause);
}

}  // namespace korvel::dns
