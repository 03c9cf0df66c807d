/*
 * Pumps bytes between two stream connections, one blocking copy per direction, and turns the end
 * of each copy into a half-close.
 */
#include "network/lwip/relay.h"

#include "base/channel.h"
#include "base/context.h"
#include "base/io.h"
#include "base/task.h"

namespace korvel::network::lwip {

res copyOneWay(transport::StreamConn& destination, transport::StreamConn& source) {
  IoResult r = Copy(destination, source);
  destination.CloseWrite();
  source.CloseRead();
  return {r.n, r.err};
}

void relay(transport::StreamConnPtr stackConn, transport::StreamConnPtr proxyConn) {
  struct Upload {
    res result;
    Event done;
  };
  // Owned by the task as well as this frame, so the event outlives a waiter that returns while
  // Fire is still finishing.
  auto upload = std::make_shared<Upload>();
  Go([upload, stackConn, proxyConn] {
    upload->result = copyOneWay(*proxyConn, *stackConn);
    upload->done.Fire();
  });
  copyOneWay(*stackConn, *proxyConn);
  upload->done.Wait(Context::Background());
  // The byte counts and errors of both directions are not reported anywhere.
}

}  // namespace korvel::network::lwip
