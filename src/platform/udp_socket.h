#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "platform/ip_endpoint.h"
#include "platform/native_socket.h"
#include "platform/socket.h"

namespace korvel::platform {

struct SockAddr;

// A UDP socket, either connected to one peer (Dial) or unbound (Listen). Each
// read returns one datagram; a datagram larger than the buffer fills it and
// fails with an error that matches kDatagramTruncated and so kShortBuffer (see
// socket_errors.h).
// Blocking, closing and deadlines behave as for TcpSocket.
class UdpSocket {
 public:
  // A socket connected to "host:port"; a host name goes through the system
  // resolver and its addresses are tried in order.
  static Result<std::unique_ptr<UdpSocket>> Dial(const Context& ctx, std::string_view address);
  // A socket bound to "host:port"; an empty address means every local address
  // and a port chosen by the system.
  static Result<std::unique_ptr<UdpSocket>> Listen(const Context& ctx, std::string_view address);

  // Connected sockets only.
  IoResult Read(Bytes buf);
  IoResult Write(ConstBytes buf);

  struct ReadFromResult {
    size_t n = 0;
    IpEndpoint from;
    Error err;
  };
  ReadFromResult ReadFrom(Bytes buf);
  IoResult WriteTo(ConstBytes buf, const IpEndpoint& to);

  Error Close();
  Error SetReadDeadline(TimePoint t);
  Error SetWriteDeadline(TimePoint t);
  Error SetDeadline(TimePoint t);

  const IpEndpoint& LocalEndpoint() const { return local_; }
  // Empty for an unbound socket.
  const IpEndpoint& RemoteEndpoint() const { return remote_; }

 private:
  UdpSocket(NativeSocket s, int family);
  static Result<std::unique_ptr<UdpSocket>> connectTo(const IpEndpoint& remote);
  ReadFromResult readDatagram(Bytes buf, bool want_source);
  IoResult writeDatagram(ConstBytes buf, const SockAddr* to, const IpEndpoint& peer);
  Error opError(std::string_view op, const Error& cause, const IpEndpoint& remote) const;

  Socket socket_;
  int family_;
  IpEndpoint local_;
  IpEndpoint remote_;
};

}  // namespace korvel::platform
