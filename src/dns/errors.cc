/*
 * Defines the error kinds that tell at which stage of a DNS query a resolver failed; nestedError
 * wraps causes in them.
 */
#include "dns/errors.h"

namespace korvel::dns {

const Error kErrBadRequest = Error::New("request input is invalid");
const Error kErrDial = Error::New("dial DNS resolver failed");
const Error kErrSend = Error::New("send DNS message failed");
const Error kErrReceive = Error::New("receive DNS message failed");
const Error kErrBadResponse = Error::New("response message is invalid");

}  // namespace korvel::dns
