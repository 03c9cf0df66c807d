#include "platform/socket.h"

#include <algorithm>

#include "platform/socket_system.h"

namespace korvel::platform {

Socket::Socket(NativeSocket s) : fd_(s) {}

Socket::~Socket() {
  if (!fd_closed_) CloseSocket(fd_);
}

Error Socket::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return kNetClosed;
  closed_ = true;
  wakeLocked(IoDirection::kRead);
  wakeLocked(IoDirection::kWrite);
  if (users_ == 0) {
    fd_closed_ = true;
    CloseSocket(fd_);
  }
  return Error();
}

Error Socket::SetDeadline(IoDirection dir, TimePoint t) {
  std::lock_guard lock(mu_);
  if (closed_) return kNetClosed;
  deadlines_[static_cast<int>(dir)] = t;
  wakeLocked(dir);
  return Error();
}

void Socket::wakeLocked(IoDirection dir) {
  for (ThreadWaker* waker : waiters_[static_cast<int>(dir)]) NotifyWaker(waker);
}

void Socket::releaseUser() {
  std::lock_guard lock(mu_);
  if (--users_ == 0 && closed_ && !fd_closed_) {
    fd_closed_ = true;
    CloseSocket(fd_);
  }
}

Socket::Hold::Hold(Socket& socket) : socket_(socket) {
  std::lock_guard lock(socket.mu_);
  held_ = !socket.closed_;
  if (held_) ++socket.users_;
}

Socket::Hold::~Hold() {
  if (held_) socket_.releaseUser();
}

Socket::Call::Call(Socket& socket, IoDirection dir, const Context* ctx)
    : socket_(socket), hold_(socket), dir_(dir), ctx_(ctx) {}

Error Socket::Call::Stopped() const {
  TimePoint deadline;
  {
    std::lock_guard lock(socket_.mu_);
    if (!hold_.ok() || socket_.closed_) return kNetClosed;
    deadline = socket_.deadlines_[static_cast<int>(dir_)];
  }
  if (deadline != kNoDeadline && Clock::now() >= deadline) return kTimeout;
  if (ctx_ != nullptr) return ctx_->Err();
  return Error();
}

Error Socket::Call::Wait() {
  auto waker = CurrentThreadWaker();
  if (!waker) return waker.error();
  const int d = static_cast<int>(dir_);
  TimePoint deadline;
  {
    std::lock_guard lock(socket_.mu_);
    // Registered under the lock that Close and SetDeadline take, so a change
    // made after this point wakes the wait below, and one made before it is
    // seen by the deadline read here or by the caller's next Stopped().
    if (socket_.closed_) return Error();
    deadline = socket_.deadlines_[d];
    socket_.waiters_[d].push_back(*waker);
  }
  DoneRegistration on_done;
  if (ctx_ != nullptr) on_done = ctx_->OnDone([w = *waker] { NotifyWaker(w); });

  Error err = WaitReady(hold_.fd(), dir_, *waker, deadline);

  on_done.Reset();
  {
    std::lock_guard lock(socket_.mu_);
    auto& list = socket_.waiters_[d];
    list.erase(std::find(list.begin(), list.end(), *waker));
  }
  // Nobody notifies it any more, so this also clears a wake-up that raced with
  // the socket becoming ready; it must not leak into the thread's next call.
  DrainWaker(*waker);
  return err;
}

}  // namespace korvel::platform
