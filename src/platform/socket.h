#pragma once

#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace korvel::platform {

// Each half of a socket has its own deadline and its own blocked calls.
enum class IoDirection { kRead = 0, kWrite = 1 };

// A non-blocking descriptor driven as blocking calls. A blocked call waits in
// ppoll on the descriptor and on its thread's wake-up descriptor (an eventfd).
// Close, a new deadline and the end of the call's context write to the wake-up
// descriptors of the calls they concern, so a blocked call returns promptly.
//
// One wake-up descriptor per thread rather than per socket: a socket may have a
// reader and a writer blocked at once, and a shared descriptor drained by one of
// them could swallow the other's wake-up. It also keeps the descriptor count at
// one per socket.
//
// The descriptor is closed only once no call uses it any more, so a call never
// touches a number that the system has already handed to another socket.
class Socket {
 public:
  // A new non-blocking, close-on-exec descriptor; errors read "socket: ...".
  static Result<int> OpenDescriptor(int family, int type);

  // Takes ownership of `fd`, which must be non-blocking.
  explicit Socket(int fd);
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
    int fd() const { return socket_.fd_; }

   private:
    Socket& socket_;
    bool held_;
  };

  // One blocking call on one half, optionally bound to a context. Typical use:
  //   for (;;) {
  //     if (Error why = call.Stopped()) return why;
  //     try the system call; return unless it would block;
  //     if (Error err = call.Wait(POLLIN)) return err;
  //   }
  class Call {
   public:
    Call(Socket& socket, IoDirection dir, const Context* ctx = nullptr);
    int fd() const { return hold_.fd(); }
    // kNetClosed, kTimeout or the context's error when the call must end;
    // empty while it may try (again).
    Error Stopped() const;
    // Blocks until `events` are ready on the descriptor, or until something that
    // Stopped() looks at may have changed. Fails only if waiting itself fails.
    Error Wait(short events);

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
  int fd_;
  bool closed_ = false;
  bool fd_closed_ = false;
  int users_ = 0;
  TimePoint deadlines_[2] = {kNoDeadline, kNoDeadline};
  std::vector<int> waiters_[2];  // wake-up descriptors of the blocked calls
};

}  // namespace korvel::platform
