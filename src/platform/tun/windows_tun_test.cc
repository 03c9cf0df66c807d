/*
 * Runs WindowsTUN against a fake Wintun that records its calls and can be told to fail, deliver
 * packets or hold an allocation. The tests cover creation with its log and clean-up, single-packet
 * reads and writes, and the order in which Close wakes a Read, waits for a Write and removes the
 * adapter. Where two tasks are involved, the test waits for the fake to reach a known state before
 * its next step, and for the task to finish before reading its result.
 */
#include "platform/tun/windows_tun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "base/logger.h"
#include "base/task.h"
#include "tests/support/fake_wintun.h"

namespace korvel::platform::tun {
namespace {

using korvel::testing::FakeWintun;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Bytes count up from `first` and wrap after 255, so a shifted or shortened copy differs from the
// expected packet.
std::vector<uint8_t> packetOf(size_t size, uint8_t first = 0x45) {
  std::vector<uint8_t> p(size);
  std::iota(p.begin(), p.end(), first);
  return p;
}

class WindowsTUNTest : public ::testing::Test {
 protected:
  // The configurator may be null because no test here calls Configure or SetupRoutes.
  std::shared_ptr<WindowsTUN> create() {
    auto tun = NewWindowsTUN(wintun_, nullptr);
    EXPECT_TRUE(tun.ok()) << tun.error().Message();
    return tun.ok() ? *tun : nullptr;
  }

  // The fixture keeps its own reference, so the recorded calls can still be read after the device
  // is gone.
  std::shared_ptr<FakeWintun> wintun_ = std::make_shared<FakeWintun>();
};

TEST_F(WindowsTUNTest, CreatesTheAdapterWithItsSessionOnACleanSlate) {
  LogCapture log;
  auto tun = create();
  EXPECT_THAT(
      log.Messages(),
      ElementsAre("[Wintun] Initializing...", "[Wintun] No existing adapter found (clean slate).",
                  "[Wintun] Creating new adapter...", "[Wintun] Adapter created successfully.",
                  "[Wintun] Starting session...", "[Wintun] Session started."));
  // 4194304 is kRingCapacity, 0x400000, in decimal. The name appears twice in CreateAdapter
  // because the adapter name and the tunnel type are the same text.
  EXPECT_THAT(wintun_->Calls(),
              ElementsAre("OpenAdapter KorvelVPN", "CreateAdapter KorvelVPN KorvelVPN",
                          "StartSession 4194304"));
  EXPECT_EQ(tun->MTU(), 1500);
}

TEST_F(WindowsTUNTest, AnExistingAdapterIsOpenedAndClosedFirstAndCreationGoesOn) {
  wintun_->AddExistingAdapter("KorvelVPN");
  LogCapture log;
  auto tun = create();
  ASSERT_TRUE(tun);
  EXPECT_THAT(
      log.Messages(),
      ElementsAre("[Wintun] Initializing...",
                  "[Wintun] Found existing adapter, closing/deleting it...",
                  "[Wintun] Creating new adapter...", "[Wintun] Adapter created successfully.",
                  "[Wintun] Starting session...", "[Wintun] Session started."));
  // The handle from opening is closed before the new adapter is created; "(opened)" tells it apart
  // from one that was created.
  EXPECT_THAT(wintun_->Calls(),
              ElementsAre("OpenAdapter KorvelVPN", "CloseAdapter KorvelVPN (opened)",
                          "CreateAdapter KorvelVPN KorvelVPN", "StartSession 4194304"));
}

TEST_F(WindowsTUNTest, CreationFailuresAreLoggedAndWrapped) {
  // What a missing wintun.dll makes of both the open and the create.
  Error load_error = Error::New(
      "Error loading wintun.dll DLL: Unable to load library: The specified module could not be "
      "found.");
  // Both calls fail alike: the failed open is merely logged as a clean slate, and the failed
  // create ends the attempt.
  wintun_->FailOpen(load_error);
  wintun_->FailCreate(load_error);
  LogCapture log;
  auto tun = NewWindowsTUN(wintun_, nullptr);
  ASSERT_FALSE(tun.ok());
  EXPECT_EQ(
      tun.error().Message(),
      "failed to create Wintun adapter: Error loading wintun.dll DLL: Unable to load library: "
      "The specified module could not be found.");
  // Wrapping adds text in front but keeps the original error recognisable to Is().
  EXPECT_TRUE(tun.error().Is(load_error));
  EXPECT_THAT(
      log.Messages(),
      ElementsAre("[Wintun] Initializing...", "[Wintun] No existing adapter found (clean slate).",
                  "[Wintun] Creating new adapter...",
                  "[Wintun] CreateAdapter failed: " + load_error.Message()));
}

TEST_F(WindowsTUNTest, ASessionThatCannotStartClosesTheNewAdapter) {
  wintun_->FailStart(
      Error::New("Not enough memory resources are available to process this command."));
  LogCapture log;
  auto tun = NewWindowsTUN(wintun_, nullptr);
  ASSERT_FALSE(tun.ok());
  EXPECT_EQ(tun.error().Message(),
            "failed to start Wintun session: Not enough memory resources are available to process "
            "this command.");
  EXPECT_EQ(
      log.Messages().back(),
      "[Wintun] StartSession failed: Not enough memory resources are available to process this "
      "command.");
  // The adapter was already created when the session failed, so closing it must be the last call.
  EXPECT_EQ(wintun_->Calls().back(), "CloseAdapter KorvelVPN (created)");
}

TEST_F(WindowsTUNTest, ReadWaitsForAPacketInsteadOfFailing) {
  auto tun = create();
  std::vector<uint8_t> got(32 * 1024);
  IoResult r;
  WaitGroup done;
  done.Add();
  Go([&] {
    r = tun->Read(got);
    done.Done();
  });
  wintun_->WaitForEmptyReceives(1);  // the Read found nothing and waits
  wintun_->Deliver(packetOf(1500));
  // `r` is written by the other task, so it may be read only after this wait.
  done.Wait();
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.n, 1500u);
  got.resize(r.n);
  EXPECT_EQ(got, packetOf(1500));
  EXPECT_EQ(wintun_->Released(), 1);
}

TEST_F(WindowsTUNTest, APacketLongerThanTheBufferIsCutAndItsRestIsLost) {
  auto tun = create();
  wintun_->Deliver(packetOf(1500, 0));
  wintun_->Deliver(packetOf(60, 7));
  std::vector<uint8_t> small(100);
  IoResult first = tun->Read(small);
  EXPECT_EQ(first.n, 100u);
  // Bytes 0 to 99 are the head of the first packet; the next Read must begin at the second packet,
  // not at byte 100.
  EXPECT_EQ(small, packetOf(100, 0));
  std::vector<uint8_t> big(2048);
  IoResult second = tun->Read(big);
  ASSERT_EQ(second.n, 60u);
  big.resize(60);
  EXPECT_EQ(big, packetOf(60, 7));
  // The cut packet is released as well, although only 100 of its 1500 bytes were copied.
  EXPECT_EQ(wintun_->Released(), 2);
}

// Only "no more items" makes Read wait; any other receive error is returned as it is, without a
// prefix.
TEST_F(WindowsTUNTest, AReceiveFailureEndsTheRead) {
  auto tun = create();
  wintun_->FailReceive(Error::New("Reached the end of the file."));
  std::vector<uint8_t> buf(1500);
  IoResult r = tun->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Message(), "Reached the end of the file.");
}

TEST_F(WindowsTUNTest, CloseWakesAWaitingReadAndThenRemovesTheAdapter) {
  auto tun = create();
  IoResult r;
  WaitGroup done;
  done.Add();
  Go([&] {
    std::vector<uint8_t> buf(1500);
    r = tun->Read(buf);
    done.Done();
  });
  // Makes sure the Read already holds the session and has found it empty. Without this, Close
  // could come first and the test would miss the wake-up.
  wintun_->WaitForEmptyReceives(1);
  EXPECT_FALSE(tun->Close());
  done.Wait();
  EXPECT_TRUE(r.err.Is(kDeviceClosed)) << r.err.Message();
  // The session must end before its adapter is closed, and each of the two happens once.
  EXPECT_THAT(
      wintun_->Calls(),
      ElementsAre("OpenAdapter KorvelVPN", "CreateAdapter KorvelVPN KorvelVPN",
                  "StartSession 4194304", "EndSession", "CloseAdapter KorvelVPN (created)"));
  EXPECT_FALSE(wintun_->UsedAfterEnd());
}

TEST_F(WindowsTUNTest, CloseEndsTheSessionOnlyAfterAWriteInProgressIsDone) {
  auto tun = create();
  // Stops the Write inside its allocation, after it has been counted as a user of the session.
  wintun_->HoldAllocations();
  IoResult written;
  WaitGroup write_done, close_done;
  write_done.Add();
  Go([&] {
    written = tun->Write(packetOf(40));
    write_done.Done();
  });
  wintun_->WaitForHeldAllocation();
  close_done.Add();
  Go([&] {
    (void)tun->Close();
    close_done.Done();
  });
  // A Read returns once Close has marked the device closed; the Write still
  // holds the session, so it must not have ended yet.
  std::vector<uint8_t> buf(1500);
  // Works in either order: a Read that starts before the mark finds no packet and is woken by the
  // close signal, and a later one is refused at once.
  EXPECT_TRUE(tun->Read(buf).err.Is(kDeviceClosed));
  EXPECT_THAT(wintun_->Calls(), ::testing::Not(::testing::Contains("EndSession")));

  wintun_->ReleaseAllocations();
  write_done.Wait();
  close_done.Wait();
  // A Write that began before Close completes normally and its packet is still sent.
  EXPECT_EQ(written.n, 40u);
  EXPECT_THAT(wintun_->Sent(), ElementsAre(packetOf(40)));
  EXPECT_EQ(wintun_->Calls().back(), "CloseAdapter KorvelVPN (created)");
  EXPECT_FALSE(wintun_->UsedAfterEnd());
}

TEST_F(WindowsTUNTest, ReadAndWriteAfterCloseFailWithoutTouchingTheSession) {
  auto tun = create();
  ASSERT_FALSE(tun->Close());
  std::vector<uint8_t> buf(1500);
  EXPECT_TRUE(tun->Read(buf).err.Is(kDeviceClosed));
  IoResult w = tun->Write(packetOf(40));
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(w.err.Is(kDeviceClosed));
  EXPECT_FALSE(tun->Close());  // a second Close does nothing
  // Open, create, start, end and close make five calls; the refused Read and Write and the second
  // Close add none.
  EXPECT_EQ(wintun_->Calls().size(), 5u);
  EXPECT_FALSE(wintun_->UsedAfterEnd());
}

TEST_F(WindowsTUNTest, WriteSendsEachPacketWhole) {
  auto tun = create();
  IoResult w = tun->Write(packetOf(1500));
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 1500u);
  // An empty packet succeeds with 0 bytes and never reaches the ring, so Sent() holds just the
  // first one.
  IoResult empty = tun->Write({});
  EXPECT_FALSE(empty.err);
  EXPECT_EQ(empty.n, 0u);
  EXPECT_THAT(wintun_->Sent(), ElementsAre(packetOf(1500)));
}

TEST_F(WindowsTUNTest, AFullSendRingDropsThePacketAndWritingGoesOn) {
  auto tun = create();
  wintun_->FailAllocate(kSendRingFull);
  IoResult dropped = tun->Write(packetOf(100));
  EXPECT_FALSE(dropped.err);
  // The full size is reported although nothing was sent, so the caller does not take the drop for
  // a short write.
  EXPECT_EQ(dropped.n, 100u);

  // An empty Error lifts the failure, as if the ring had room again.
  wintun_->FailAllocate(Error());
  EXPECT_FALSE(tun->Write(packetOf(50)).err);
  EXPECT_THAT(wintun_->Sent(), ElementsAre(packetOf(50)));
}

TEST_F(WindowsTUNTest, AnAdapterGoingAwayFailsTheWrite) {
  auto tun = create();
  // Unlike a full ring, this error is not swallowed: the caller has to learn that writing no
  // longer works.
  wintun_->FailAllocate(Error::New("Reached the end of the file."));
  IoResult w = tun->Write(packetOf(100));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err.Message(), "Reached the end of the file.");
  EXPECT_THAT(wintun_->Sent(), IsEmpty());
}

TEST_F(WindowsTUNTest, DroppingTheLastReferenceRemovesTheAdapter) {
  // create() returns the only reference, so reset() runs the destructor, which calls Close.
  create().reset();
  EXPECT_EQ(wintun_->Calls().back(), "CloseAdapter KorvelVPN (created)");
}

}  // namespace
}  // namespace korvel::platform::tun
