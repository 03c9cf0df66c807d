#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/tun/wintun_api.h"
#include "tests/support/fake_read_wait_event.h"

namespace korvel::testing {

// The Wintun operations in memory: named adapters, one receive ring per session
// that the test fills, and a record of what was sent and of the lifecycle calls.
// Its read-wait event is a real one of the system (FakeReadWaitEvent), set while the
// receive ring holds packets, so the device waits on it as on the real one.
class FakeWintun : public platform::tun::WintunApi {
 public:
  FakeWintun();
  ~FakeWintun() override;

  // ---- set-up ----
  void AddExistingAdapter(const std::string& name);
  void FailOpen(Error err);
  void FailCreate(Error err);
  void FailStart(Error err);
  void FailReceive(Error err);
  // kSendRingFull or another failure for every allocation; empty to stop.
  void FailAllocate(Error err);
  // Allocations wait until ReleaseAllocations; WaitForHeldAllocation tells
  // when a Write is stuck there.
  void HoldAllocations();
  void WaitForHeldAllocation();
  void ReleaseAllocations();

  // ---- traffic ----
  // Puts a packet into the receive ring of the current session.
  void Deliver(std::vector<uint8_t> packet);
  // Blocks until ReceivePacket has found the ring empty `count` times in all.
  void WaitForEmptyReceives(int count);
  std::vector<std::vector<uint8_t>> Sent() const;
  int Released() const;

  // ---- record ----
  // "OpenAdapter KorvelVPN", "CloseAdapter KorvelVPN (opened)", "CreateAdapter
  // KorvelVPN KorvelVPN", "StartSession 4194304", "EndSession", ...
  std::vector<std::string> Calls() const;
  // A session operation arrived after EndSession.
  bool UsedAfterEnd() const;

  // ---- WintunApi ----
  Result<platform::tun::WintunAdapter*> OpenAdapter(std::string_view name) override;
  Result<platform::tun::WintunAdapter*> CreateAdapter(std::string_view name,
                                                      std::string_view tunnel_type) override;
  Error CloseAdapter(platform::tun::WintunAdapter* adapter) override;
  Result<platform::tun::WintunSession*> StartSession(platform::tun::WintunAdapter* adapter,
                                                     uint32_t capacity) override;
  void EndSession(platform::tun::WintunSession* session) override;
  Result<platform::tun::ReceivedPacket> ReceivePacket(
      platform::tun::WintunSession* session) override;
  void ReleaseReceivePacket(platform::tun::WintunSession* session, const uint8_t* packet) override;
  platform::tun::ReadWaitEvent GetReadWaitEvent(platform::tun::WintunSession* session) override;
  Result<uint8_t*> AllocateSendPacket(platform::tun::WintunSession* session,
                                      uint32_t size) override;
  void SendPacket(platform::tun::WintunSession* session, const uint8_t* packet) override;

 private:
  struct Adapter;
  struct Session;
  Session& sessionOf(platform::tun::WintunSession* s);  // records use after end

  mutable std::mutex mu_;
  std::condition_variable changed_;
  FakeReadWaitEvent read_wait_;
  std::set<std::string> existing_;
  Error open_error_, create_error_, start_error_, receive_error_, allocate_error_;
  bool hold_allocations_ = false;
  bool allocation_held_ = false;
  std::deque<std::vector<uint8_t>> ring_;
  std::vector<uint8_t> receiving_;
  int empty_receives_ = 0;
  int released_ = 0;
  std::vector<std::vector<uint8_t>> sent_;
  std::vector<std::string> calls_;
  bool used_after_end_ = false;
  // Handles stay allocated until the fake goes, so a late use is seen, not a crash.
  std::vector<std::unique_ptr<Adapter>> adapters_;
  std::vector<std::unique_ptr<Session>> sessions_;
};

}  // namespace korvel::testing
