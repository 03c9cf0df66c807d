#include "platform/socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korvel::platform {
namespace {

// The calling thread's wake-up descriptor, made on first use.
class ThreadWakeFd {
 public:
  ThreadWakeFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), errnum_(fd_ < 0 ? errno : 0) {}
  ~ThreadWakeFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  int errnum() const { return errnum_; }
  void Drain() const {
    eventfd_t value;
    (void)::eventfd_read(fd_, &value);
  }

 private:
  int fd_;
  int errnum_;
};

ThreadWakeFd& threadWakeFd() {
  thread_local ThreadWakeFd wake;
  return wake;
}

void notify(int wake_fd) { (void)::eventfd_write(wake_fd, 1); }

// What is left until `deadline`, for ppoll; null for no deadline.
const timespec* timeoutUntil(TimePoint deadline, timespec& ts) {
  if (deadline == kNoDeadline) return nullptr;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
  if (left.count() < 0) left = std::chrono::nanoseconds(0);
  ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
  return &ts;
}

}  // namespace

Result<int> Socket::OpenDescriptor(int family, int type) {
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("socket", errno);
  return fd;
}

Socket::Socket(int fd) : fd_(fd) {}

Socket::~Socket() {
  if (!fd_closed_) ::close(fd_);
}

Error Socket::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return kNetClosed;
  closed_ = true;
  wakeLocked(IoDirection::kRead);
  wakeLocked(IoDirection::kWrite);
  if (users_ == 0) {
    fd_closed_ = true;
    ::close(fd_);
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
  for (int wake_fd : waiters_[static_cast<int>(dir)]) notify(wake_fd);
}

void Socket::releaseUser() {
  std::lock_guard lock(mu_);
  if (--users_ == 0 && closed_ && !fd_closed_) {
    fd_closed_ = true;
    ::close(fd_);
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

Error Socket::Call::Wait(short events) {
  ThreadWakeFd& wake = threadWakeFd();
  if (wake.fd() < 0) return Error::FromErrno("eventfd", wake.errnum());
  const int d = static_cast<int>(dir_);
  timespec ts;
  const timespec* timeout;
  {
    std::lock_guard lock(socket_.mu_);
    // Registered under the lock that Close and SetDeadline take, so a change
    // made after this point wakes the poll below, and one made before it is
    // seen by the deadline read here or by the caller's next Stopped().
    if (socket_.closed_) return Error();
    timeout = timeoutUntil(socket_.deadlines_[d], ts);
    socket_.waiters_[d].push_back(wake.fd());
  }
  DoneRegistration on_done;
  if (ctx_ != nullptr) on_done = ctx_->OnDone([fd = wake.fd()] { notify(fd); });

  pollfd fds[2] = {{hold_.fd(), events, 0}, {wake.fd(), POLLIN, 0}};
  int rc = ::ppoll(fds, 2, timeout, nullptr);
  int poll_errno = errno;

  on_done.Reset();
  {
    std::lock_guard lock(socket_.mu_);
    auto& list = socket_.waiters_[d];
    list.erase(std::find(list.begin(), list.end(), wake.fd()));
  }
  // Nobody writes to it any more, so this also clears a wake-up that raced with
  // the descriptor becoming ready; it must not leak into the thread's next call.
  wake.Drain();
  if (rc < 0 && poll_errno != EINTR) return Error::FromErrno("ppoll", poll_errno);
  return Error();
}

}  // namespace korvel::platform
