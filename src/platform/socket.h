#pragma once

#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/native_socket.h"

namespace korvel::platform {

// Each half of a socket has its own deadline and its own blocked calls.
class ThreadWaker;

enum class IoDirection { kRead = 0, kWrite = 1 };

// A non-blocking socket driven as blocking calls. A blocked call waits on the
// socket and on its thread's wake-up (socket_system.h: an eventfd on Linux, a
// loopback datagram socket on Windows). Close, a new deadline and the end of the
// call's context notify the wake-ups of the calls they concern, so a blocked call
// returns promptly.
//
// One wake-up per thread rather than per socket: a socket may have a reader and
// a writer blocked at once, and a shared wake-up drained by one of them could
// swallow the other's. It also keeps the system's handle count at one per socket.
//
// The socket is closed only once no call uses it any more, so a call never
// touches a handle that the system has already given to another socket.
class Socket {
 public:
  // Takes ownership of `s`, which must be non-blocking.
  explicit Socket(NativeSocket s);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Makes every call, running or later, end with kNetClosed. The first Close
  // succeeds; later ones return kNetClosed.
  Error Close();
  // kNoDeadline clears. A call blocked on that half re-reads its deadline.
  // kNetClosed once closed.
  Error SetDeadline(IoDirection dir, TimePoint t);

  // Keeps the descriptor open while it lives; ok() is false once closed.
  class Hold {
   public:
    explicit Hold(Socket& socket);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    bool ok() const { return held_; }
    NativeSocket fd() const { return socket_.fd_; }

   private:
    Socket& socket_;
    bool held_;
  };

  // One blocking call on one half, optionally bound to a context. Typical use:
  //   for (;;) {
  //     if (Error why = call.Stopped()) return why;
  //     try the system call; return unless it would block;
  //     if (Error err = call.Wait()) return err;
  //   }
  class Call {
   public:
    Call(Socket& socket, IoDirection dir, const Context* ctx = nullptr);
    NativeSocket fd() const { return hold_.fd(); }
    // kNetClosed, kTimeout or the context's error when the call must end;
    // empty while it may try (again).
    Error Stopped() const;
    // Blocks until the socket is ready in the call's direction (readable for a
    // read or an accept, writable for a write or a connect), or until something
    // that Stopped() looks at may have changed. Fails only if waiting itself fails.
    Error Wait();

   private:
    Socket& socket_;
    Hold hold_;
    IoDirection dir_;
    const Context* ctx_;
  };

 private:
  void releaseUser();
  void wakeLocked(IoDirection dir);

  std::mutex mu_;
  NativeSocket fd_;
  bool closed_ = false;
  bool fd_closed_ = false;
  int users_ = 0;
  TimePoint deadlines_[2] = {kNoDeadline, kNoDeadline};
  std::vector<ThreadWaker*> waiters_[2];  // wake-ups of the blocked calls
};

}  // namespace korvel::platform
