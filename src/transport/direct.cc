#include "transport/direct.h"

namespace korvel::transport {

Result<StreamConnPtr> TCPDialer::DialStream(const Context& ctx, std::string_view address) {
  return Error::New("not implemented");
}

Result<ConnPtr> UDPDialer::DialPacket(const Context& ctx, std::string_view address) {
  return Error::New("not implemented");
}

Result<DatagramSocketPtr> UDPListener::ListenPacket(const Context& ctx) {
  return Error::New("not implemented");
}

}  // namespace korvel::transport
