#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "platform/native_socket.h"
#include "platform/socket.h"
#include "platform/socket_address.h"

// The system's socket calls in one shape for every system, so that the socket
// classes above them (TcpSocket, UdpSocket, TcpListener) are written once.
// Implemented by socket_posix.cc and socket_windows.cc.
namespace korvel::platform {

// A failed call's code as the system gives it: errno on POSIX systems, the
// WSAGetLastError() code on Windows. 0 means success.
using SystemCode = int;

// "op: text" for `code`, with the system's own text. Errno() of the result is
// the POSIX number of the condition (ECONNREFUSED, ECONNRESET, ...) on every
// system, so callers tell failures apart the same way everywhere.
Error SocketError(std::string_view op, SystemCode code);

// The call found nothing to do and would have blocked.
bool WouldBlock(SystemCode code);
// The call was interrupted and may simply be made again.
bool Interrupted(SystemCode code);
// A non-blocking connect has started and goes on in the background.
bool ConnectStarted(SystemCode code);
// A connection went away between arriving and being accepted; try the next one.
bool AcceptSkips(SystemCode code);

// A new non-blocking socket that child processes do not inherit; errors read
// "socket: ...".
Result<NativeSocket> OpenSocket(int family, int type);
void CloseSocket(NativeSocket s);

// n is the count moved; code is 0 on success.
struct SysResult {
  size_t n = 0;
  SystemCode code = 0;
};

SystemCode SysConnect(NativeSocket s, const SockAddr& to);
// After a wait on a background connect: true once connected, false while it is
// still going on, or the error that ended it ("connect: connection refused").
Result<bool> ConnectOutcome(NativeSocket s);
SystemCode SysBind(NativeSocket s, const SockAddr& local);
SystemCode SysListen(NativeSocket s, int backlog);
// A new non-blocking socket that child processes do not inherit.
struct AcceptResult {
  NativeSocket s{};
  SystemCode code = 0;
};
AcceptResult SysAccept(NativeSocket listener);
SystemCode SysShutdown(NativeSocket s, IoDirection half);

// n == 0 with code 0 is the end of the stream.
SysResult SysRecv(NativeSocket s, Bytes buf);
// One gather write of the parts in order; n may fall short of their total.
SysResult SysSendGather(NativeSocket s, std::span<const ConstBytes> parts);

// One datagram; `truncated` when it did not fit and its rest is lost (n is then
// buf.size()). `from` (may be null) receives the sender.
struct DatagramResult {
  size_t n = 0;
  bool truncated = false;
  SystemCode code = 0;
};
DatagramResult SysRecvDatagram(NativeSocket s, Bytes buf, SockAddr* from);
// To the connected peer when `to` is null.
SysResult SysSendDatagram(NativeSocket s, ConstBytes buf, const SockAddr* to);

// Errors read "getsockopt: ..." and "setsockopt: ...".
Result<int> GetIntSocketOption(NativeSocket s, int level, int name);
Error SetIntSocketOption(NativeSocket s, int level, int name, int value);

// Settings a socket of this kind needs on this system beyond what OpenSocket
// gives every socket: called once on every TCP socket, on every socket bound for
// listening (before bind), and on every UDP socket that receives from many peers.
Error PrepareTcpSocket(NativeSocket s);
Error PrepareListeningSocket(NativeSocket s);
Error PrepareUnboundUdpSocket(NativeSocket s);

// The calling thread's wake-up: a blocked call waits on it beside its socket, and
// Close, SetDeadline and a context's end notify it.
class ThreadWaker;
Result<ThreadWaker*> CurrentThreadWaker();
// Safe from any thread, any number of times, while the waker is registered.
void NotifyWaker(ThreadWaker* waker);
// Forgets notifications that arrived so far.
void DrainWaker(ThreadWaker* waker);
// Blocks until `s` is ready in `dir` (readable for kRead, writable or failed for
// kWrite, which also covers a finished or failed connect), the waker is notified,
// or `deadline` passes. Fails only when waiting itself fails.
Error WaitReady(NativeSocket s, IoDirection dir, ThreadWaker* waker, TimePoint deadline);

}  // namespace korvel::platform
