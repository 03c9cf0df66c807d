#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "platform/ip_endpoint.h"
#include "platform/native_socket.h"
#include "platform/socket.h"

namespace korvel::platform {

// A connected TCP socket with TCP_NODELAY set, so each write leaves as soon as
// the system can send it. Reads and writes block until done, the socket is
// closed (kNetClosed) or the half's deadline passes (kTimeout). Errors read like
// "read tcp 127.0.0.1:5000->127.0.0.1:6000: read: connection reset by peer".
// Safe to use from several tasks; concurrent writes do not interleave.
class TcpSocket {
 public:
  // Connects to "host:port", resolving a host name with the system resolver and
  // trying its addresses in order; the first error is returned when all fail.
  // The end of `ctx` stops the lookup and the connect, as in
  // "dial tcp 127.0.0.1:80: context canceled".
  static Result<std::unique_ptr<TcpSocket>> Dial(const Context& ctx, std::string_view address);
  static Result<std::unique_ptr<TcpSocket>> Connect(const Context& ctx, const IpEndpoint& remote);

  // Adopts a connected non-blocking socket (as from accept).
  explicit TcpSocket(NativeSocket s);

  // kEndOfStream once the peer has finished sending.
  IoResult Read(Bytes buf);
  // Read without waiting: nothing arrived yet is n == 0 and no error.
  IoResult ReadArrived(Bytes buf);
  // Writes all of buf unless an error stops it.
  IoResult Write(ConstBytes buf);
  // One gather write of `first` followed by `second`, looping until all is sent.
  IoResult WriteTwo(ConstBytes first, ConstBytes second);
  // Sends what the socket takes now, without waiting: part of `buf` or none
  // (also while another write is under way).
  IoResult WriteImmediate(ConstBytes buf);

  // Half-closes with shutdown: CloseWrite sends a FIN, CloseRead stops reading
  // (later reads see the end of the stream).
  Error CloseRead();
  Error CloseWrite();
  Error Close();

  Error SetReadDeadline(TimePoint t);
  Error SetWriteDeadline(TimePoint t);
  Error SetDeadline(TimePoint t);

  // The unicast hop limit, in the option HopLimitOptionFor chooses for the local
  // address (platform/hop_limit.h).
  Result<int> HopLimit();
  Error SetHopLimit(int hops);
  // Any integer socket option, for callers that choose the option themselves.
  Result<int> GetIntOption(int level, int name);
  Error SetIntOption(int level, int name, int value);

  int Family() const { return family_; }
  const IpEndpoint& LocalEndpoint() const { return local_; }
  const IpEndpoint& RemoteEndpoint() const { return remote_; }

 private:
  TcpSocket(NativeSocket s, int family);  // not connected yet
  Error opError(std::string_view op, const Error& cause) const;
  IoResult receive(Bytes buf, bool wait);
  IoResult sendAll(ConstBytes first, ConstBytes second);
  Error shutdownHalf(IoDirection half);

  Socket socket_;
  int family_;
  IpEndpoint local_;
  IpEndpoint remote_;
  std::mutex write_mu_;  // keeps concurrent writes from interleaving
  // The last waiting read was short and small (see receive).
  std::atomic<bool> wait_first_{false};
  static constexpr size_t kSmallRead = 1024;
};

}  // namespace korvel::platform
