/*
 * Plays the driver in memory: packets given to Deliver come out of ReceivePacket, and those passed
 * to SendPacket collect for Sent. One mutex guards all state, and one condition variable wakes
 * tests that wait for an empty receive or a held allocation, as well as the held allocation
 * itself. Adapters and sessions stay in their lists after being closed or ended, so a late call
 * still finds its session and is recorded as a use after the end.
 */
#include "tests/support/fake_wintun.h"

#include <cstring>

namespace korvel::testing {

using platform::tun::ReadWaitEvent;
using platform::tun::ReceivedPacket;
using platform::tun::WintunAdapter;
using platform::tun::WintunSession;

struct FakeWintun::Adapter : WintunAdapter {
  std::string name;
  bool created = false;
  bool closed = false;
};

struct FakeWintun::Session : WintunSession {
  bool ended = false;
  // Buffers handed out by AllocateSendPacket, with their sizes.
  std::vector<std::vector<uint8_t>> allocated;
};

FakeWintun::FakeWintun() = default;

FakeWintun::~FakeWintun() = default;

void FakeWintun::AddExistingAdapter(const std::string& name) {
  std::lock_guard lock(mu_);
  existing_.insert(name);
}

void FakeWintun::FailOpen(Error err) {
  std::lock_guard lock(mu_);
  open_error_ = std::move(err);
}

void FakeWintun::FailCreate(Error err) {
  std::lock_guard lock(mu_);
  create_error_ = std::move(err);
}

void FakeWintun::FailStart(Error err) {
  std::lock_guard lock(mu_);
  start_error_ = std::move(err);
}

void FakeWintun::FailReceive(Error err) {
  std::lock_guard lock(mu_);
  receive_error_ = std::move(err);
}

void FakeWintun::FailAllocate(Error err) {
  std::lock_guard lock(mu_);
  allocate_error_ = std::move(err);
}

// For testing a session that ends during an allocation: hold, let another thread allocate, call
// WaitForHeldAllocation, act, then ReleaseAllocations.
void FakeWintun::HoldAllocations() {
  std::lock_guard lock(mu_);
  hold_allocations_ = true;
}

void FakeWintun::WaitForHeldAllocation() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return allocation_held_; });
}

void FakeWintun::ReleaseAllocations() {
  std::lock_guard lock(mu_);
  hold_allocations_ = false;
  changed_.notify_all();
}

void FakeWintun::Deliver(std::vector<uint8_t> packet) {
  std::lock_guard lock(mu_);
  ring_.push_back(std::move(packet));
  // The event changes only when the ring goes from empty to filled; later packets find it set
  // already. Doing this under the lock keeps event and ring in step.
  if (ring_.size() == 1) read_wait_.Set(true);
}

void FakeWintun::WaitForEmptyReceives(int count) {
  std::unique_lock lock(mu_);
  // The count is never reset here, so waiting for a further empty receive takes a higher number
  // than the last wait.
  changed_.wait(lock, [&] { return empty_receives_ >= count; });
}

std::vector<std::vector<uint8_t>> FakeWintun::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

int FakeWintun::Released() const {
  std::lock_guard lock(mu_);
  return released_;
}

std::vector<std::string> FakeWintun::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeWintun::UsedAfterEnd() const {
  std::lock_guard lock(mu_);
  return used_after_end_;
}

// The caller must hold the mutex, since this may set the shared flag. The session is returned even
// when it has ended, so the call goes on and the test reads the flag afterwards.
FakeWintun::Session& FakeWintun::sessionOf(WintunSession* s) {
  auto& session = *static_cast<Session*>(s);
  if (session.ended) used_after_end_ = true;
  return session;
}

Result<WintunAdapter*> FakeWintun::OpenAdapter(std::string_view name) {
  std::lock_guard lock(mu_);
  calls_.push_back("OpenAdapter " + std::string(name));
  // Checked after the call is recorded, so Calls lists failed attempts as well. The error stays
  // set and meets later opens too.
  if (open_error_) return open_error_;
  if (!existing_.count(std::string(name))) {
    return Error::New("The system cannot find the file specified.");
  }
  auto adapter = std::make_unique<Adapter>();
  adapter->name = name;
  adapters_.push_back(std::move(adapter));
  return static_cast<WintunAdapter*>(adapters_.back().get());
}

Result<WintunAdapter*> FakeWintun::CreateAdapter(std::string_view name,
                                                 std::string_view tunnel_type) {
  std::lock_guard lock(mu_);
  calls_.push_back("CreateAdapter " + std::string(name) + " " + std::string(tunnel_type));
  if (create_error_) return create_error_;
  auto adapter = std::make_unique<Adapter>();
  adapter->name = name;
  adapter->created = true;
  // Lets a later OpenAdapter find this name until the created adapter is closed.
  existing_.insert(std::string(name));
  adapters_.push_back(std::move(adapter));
  return static_cast<WintunAdapter*>(adapters_.back().get());
}

Error FakeWintun::CloseAdapter(WintunAdapter* a) {
  std::lock_guard lock(mu_);
  auto& adapter = *static_cast<Adapter*>(a);
  calls_.push_back("CloseAdapter " + adapter.name + (adapter.created ? " (created)" : " (opened)"));
  adapter.closed = true;
  // A created adapter disappears with its close, while one that was merely opened can be opened
  // again.
  if (adapter.created) existing_.erase(adapter.name);
  return Error();
}

Result<WintunSession*> FakeWintun::StartSession(WintunAdapter* adapter, uint32_t capacity) {
  std::lock_guard lock(mu_);
  calls_.push_back("StartSession " + std::to_string(capacity));
  if (start_error_) return start_error_;
  sessions_.push_back(std::make_unique<Session>());
  return static_cast<WintunSession*>(sessions_.back().get());
}

void FakeWintun::EndSession(WintunSession* s) {
  std::lock_guard lock(mu_);
  calls_.push_back("EndSession");
  // Ending a session twice also counts as a use after the end.
  sessionOf(s).ended = true;
}

Result<ReceivedPacket> FakeWintun::ReceivePacket(WintunSession* s) {
  std::lock_guard lock(mu_);
  sessionOf(s);
  // A set error comes before the ring, whose packets stay queued.
  if (receive_error_) return receive_error_;
  if (ring_.empty()) {
    ++empty_receives_;
    changed_.notify_all();
    return platform::tun::kNoMoreItems;
  }
  // The packet moves into a single buffer, so the returned pointer holds until the next successful
  // receive replaces it.
  receiving_ = std::move(ring_.front());
  ring_.pop_front();
  // With two packets queued, the first receive leaves the event set and the second clears it.
  if (ring_.empty()) read_wait_.Set(false);
  return ReceivedPacket{receiving_.data(), receiving_.size()};
}

void FakeWintun::ReleaseReceivePacket(WintunSession* s, const uint8_t* packet) {
  std::lock_guard lock(mu_);
  sessionOf(s);
  // Counts a release only if it names the packet received last; any other pointer is ignored.
  if (packet == receiving_.data()) ++released_;
}

ReadWaitEvent FakeWintun::GetReadWaitEvent(WintunSession* s) {
  std::lock_guard lock(mu_);
  sessionOf(s);
  return read_wait_.Get();
}

Result<uint8_t*> FakeWintun::AllocateSendPacket(WintunSession* s, uint32_t size) {
  std::unique_lock lock(mu_);
  if (hold_allocations_) {
    allocation_held_ = true;
    changed_.notify_all();
    // The wait gives up the mutex, so other calls, EndSession among them, can run meanwhile.
    changed_.wait(lock, [&] { return !hold_allocations_; });
    allocation_held_ = false;
  }
  // Looked up after the wait, so that a session ended while the allocation was held is noticed.
  Session& session = sessionOf(s);
  if (allocate_error_) return allocate_error_;
  // Growing the outer list moves the inner vectors without moving their bytes, so pointers handed
  // out earlier remain valid.
  session.allocated.emplace_back(size);
  return session.allocated.back().data();
}

void FakeWintun::SendPacket(WintunSession* s, const uint8_t* packet) {
  std::lock_guard lock(mu_);
  Session& session = sessionOf(s);
  // Buffers are matched by address and may be sent in another order than they were allocated; Sent
  // keeps the sending order. A pointer that matches none adds nothing.
  for (auto it = session.allocated.begin(); it != session.allocated.end(); ++it) {
    if (it->data() != packet) continue;
    sent_.push_back(std::move(*it));
    session.allocated.erase(it);
    return;
  }
}

}  // namespace korvel::testing
