/*
 * Runs the hand-over between real threads: the call that has to block goes through std::async
 * while the test drives the other side. Mostly it does not matter which thread arrives first,
 * because an Offer and its reader wait for each other. Where a test needs a call caught in the
 * middle of a write, promises hold it there instead of sleeps.
 */
#include "network/lwip/packet_handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace korvel::network::lwip {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> packet(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

// Records the packets it is given; fails the `failAt`-th write (1-based).
class ScriptedWriter final : public Writer {
 public:
  explicit ScriptedWriter(int failAt = 0) : failAt_(failAt) {}
  IoResult Write(ConstBytes buf) override {
    ++calls_;
    sizes_.push_back(buf.size());
    // A failing write still reports half the packet, so the tests can tell whether partial counts
    // reach the totals.
    if (calls_ == failAt_) return {buf.size() / 2, Error::New("adapter write failed")};
    return {buf.size(), Error()};
  }
  std::vector<size_t> Sizes() const { return sizes_; }

 private:
  int failAt_;
  int calls_ = 0;
  std::vector<size_t> sizes_;
};

TEST(PacketHandoverTest, WriteToGetsEveryPacketUntilClose) {
  PacketHandover h;
  ScriptedWriter writer;
  auto result = std::async(std::launch::async, [&] { return h.WriteTo(writer); });
  // The first Offer may run before WriteTo has started; it then waits for it, so the totals are
  // the same either way.
  for (size_t n : {40, 1500, 60}) {
    IoResult r = h.Offer(packet(n, 1));
    EXPECT_EQ(r.n, n);
    EXPECT_TRUE(r.err.ok());
  }
  EXPECT_EQ(h.Offer({}).n, 0u);  // an empty packet is not handed over
  h.Close();
  IoResult total = result.get();
  EXPECT_EQ(total.n, 1600u);
  EXPECT_TRUE(total.err.ok());
  EXPECT_EQ(writer.Sizes(), (std::vector<size_t>{40, 1500, 60}));
  EXPECT_EQ(h.Offer(packet(10, 1)).err, kDeviceClosed);
}

TEST(PacketHandoverTest, FailingWriterEndsWriteToAndTheStackGoesOn) {
  PacketHandover h;
  ScriptedWriter writer(/*failAt=*/3);
  auto result = std::async(std::launch::async, [&] { return h.WriteTo(writer); });
  EXPECT_EQ(h.Offer(packet(100, 1)).n, 100u);
  EXPECT_EQ(h.Offer(packet(200, 2)).n, 200u);
  IoResult third = h.Offer(packet(300, 3));  // the count is handed back all the same
  EXPECT_EQ(third.n, 150u);
  EXPECT_TRUE(third.err.ok());
  IoResult total = result.get();
  // 100 + 200, plus the 150 bytes the failing write reported.
  EXPECT_EQ(total.n, 450u);
  EXPECT_EQ(total.err.Message(), "adapter write failed");

  // The next packet waits for the next reader.
  auto fourth = std::async(std::launch::async, [&] { return h.Offer(packet(400, 4)); });
  std::vector<uint8_t> buf(1000);
  IoResult r = h.Read(buf);
  EXPECT_EQ(r.n, 400u);
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(fourth.get().n, 400u);
  h.Close();
}

TEST(PacketHandoverTest, ReadCutsAPacketToItsBuffer) {
  PacketHandover h;
  // Both offers share one thread because each blocks until a Read takes its packet, which also
  // fixes their order.
  auto offers = std::async(std::launch::async, [&] {
    h.Offer(packet(1500, 7));
    h.Offer(packet(80, 8));
  });
  std::vector<uint8_t> small(100);
  IoResult r = h.Read(small);
  EXPECT_EQ(r.n, 100u);
  EXPECT_EQ(small[99], 7);
  std::vector<uint8_t> big(2000);
  // The 1400 bytes cut from the first packet are gone: this Read gets the next packet, not the
  // remainder.
  r = h.Read(big);
  EXPECT_EQ(r.n, 80u);
  EXPECT_EQ(big[0], 8);
  offers.get();
  h.Close();
}

TEST(PacketHandoverTest, CloseReleasesEveryoneWhoWaits) {
  PacketHandover h;
  std::vector<uint8_t> buf(100);
  // Close may come before or after the Read starts waiting; both paths must give the end of the
  // stream.
  auto read = std::async(std::launch::async, [&] { return h.Read(buf); });
  h.Close();
  EXPECT_EQ(read.get().err, kEndOfStream);

  PacketHandover h2;
  auto offer = std::async(std::launch::async, [&] { return h2.Offer(packet(10, 1)); });
  h2.Close();
  IoResult o = offer.get();
  EXPECT_EQ(o.n, 0u);
  EXPECT_EQ(o.err, kDeviceClosed);

  ScriptedWriter writer;
  // On a closed hand-over, WriteTo returns at once without calling the writer, and Read does not
  // wait for a packet.
  EXPECT_EQ(h2.WriteTo(writer).n, 0u);
  EXPECT_EQ(h2.Read(buf).err, kEndOfStream);
}

// A writer that blocks inside Write until released.
class BlockingWriter final : public Writer {
 public:
  IoResult Write(ConstBytes buf) override {
    // A promise can be set only once, so this writer can serve a single Write.
    entered.set_value();
    release.get_future().wait();
    returned = true;
    return {buf.size(), Error::New("late failure")};
  }
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> returned{false};
};

TEST(PacketHandoverTest, WriteToNeverReturnsWhileItsWriterIsInUse) {
  PacketHandover h;
  BlockingWriter writer;
  auto result = std::async(std::launch::async, [&] { return h.WriteTo(writer); });
  auto offer = std::async(std::launch::async, [&] { return h.Offer(packet(64, 1)); });
  // From here the packet is inside Write with the hand-over's mutex released. Closing earlier
  // could make the Offer fail with nothing written.
  writer.entered.get_future().wait();
  h.Close();  // does not wait for the write
  // WriteTo wakes on the close but sleeps again while the write is running; returning now would
  // let its caller destroy a writer still in use.
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  writer.release.set_value();
  IoResult total = result.get();
  EXPECT_TRUE(writer.returned);
  // The late write's bytes still count, though its error is dropped.
  EXPECT_EQ(total.n, 64u);
  EXPECT_TRUE(total.err.ok());  // the close came first
  EXPECT_EQ(offer.get().n, 64u);
}

}  // namespace
}  // namespace korvel::network::lwip
