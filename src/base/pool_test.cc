/*
 * Exercises buffer reuse, the limit on idle memory, the single ownership of a borrowed buffer and
 * the aborts on misuse. Reuse is seen through data pointers: moving a vector keeps its storage, so
 * an equal address means the same buffer came back. The idle counter is shared by all pools in the
 * process, so its test compares with a starting reading instead of zero.
 */
#include "base/pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvel {
namespace {

TEST(PoolTest, AcquireGivesABufferOfThePoolsLength) {
  auto pool = MakePool(1500);
  EXPECT_EQ(pool->Len(), 1500u);
  LazySlice slice = pool->MakeLazySlice();
  EXPECT_FALSE(slice.Held());
  std::span<uint8_t> buf = slice.Acquire();
  EXPECT_EQ(buf.size(), 1500u);
  EXPECT_TRUE(slice.Held());
  slice.Release();
  EXPECT_FALSE(slice.Held());
}

TEST(PoolTest, ReleasedBuffersAreReused) {
  auto pool = MakePool(64);
  LazySlice a = pool->MakeLazySlice();
  uint8_t* first = a.Acquire().data();
  a.Release();
  LazySlice b = pool->MakeLazySlice();
  // The free list holds just the buffer that a returned, so b must receive it.
  EXPECT_EQ(b.Acquire().data(), first);
  // While b holds it, another slice gets a buffer of its own.
  LazySlice c = pool->MakeLazySlice();
  EXPECT_NE(c.Acquire().data(), first);
}

TEST(PoolTest, KeepsAtMostSixteenMiBOfFreeBuffersAndCountsThem) {
  const size_t idle_before = PooledIdleBytes();
  {
    // The cap is 16 MiB / 1 MiB = 16 buffers, so the last four of the twenty returned below are
    // freed.
    auto pool = MakePool(1024 * 1024);
    std::vector<Pool::Buffer> taken;
    for (int i = 0; i < 20; ++i) taken.push_back(pool->Get());
    // Buffers in use are not idle, and making new ones leaves the counter alone.
    EXPECT_EQ(PooledIdleBytes(), idle_before);
    for (Pool::Buffer& b : taken) pool->Put(std::move(b));
    // A burst of twenty buffers leaves sixteen of them for reuse.
    EXPECT_EQ(PooledIdleBytes() - idle_before, 16u * 1024 * 1024);
    Pool::Buffer again = pool->Get();
    EXPECT_EQ(PooledIdleBytes() - idle_before, 15u * 1024 * 1024);
    // This brings the count back to sixteen, which the pool's destructor subtracts at the end of
    // the scope.
    pool->Put(std::move(again));
  }
  EXPECT_EQ(PooledIdleBytes(), idle_before) << "a pool's free buffers go with it";
}

TEST(PoolTest, ReleaseWhileHoldingNothingDoesNothing) {
  auto pool = MakePool(16);
  LazySlice slice = pool->MakeLazySlice();
  slice.Release();
  slice.Acquire();
  slice.Release();
  slice.Release();
  EXPECT_FALSE(slice.Held());
  slice.Acquire();  // usable again after a double Release
  EXPECT_TRUE(slice.Held());
}

TEST(PoolTest, DestroyingOrMovingASliceKeepsOneOwner) {
  auto pool = MakePool(32);
  uint8_t* data;
  {
    LazySlice slice = pool->MakeLazySlice();
    data = slice.Acquire().data();
    // The move clears the source's held flag. Otherwise its destructor would return an emptied
    // vector, and Put would abort on the length.
    LazySlice moved = std::move(slice);
    EXPECT_FALSE(slice.Held());
    EXPECT_TRUE(moved.Held());
  }  // the buffer goes back exactly once
  LazySlice a = pool->MakeLazySlice();
  LazySlice b = pool->MakeLazySlice();
  // The list holds one buffer: a takes it, so b has to get a new one.
  EXPECT_EQ(a.Acquire().data(), data);
  EXPECT_NE(b.Acquire().data(), data);
}

TEST(PoolTest, SharedByManyThreads) {
  auto pool = MakePool(256);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      LazySlice slice = pool->MakeLazySlice();
      for (int i = 0; i < 2000; ++i) {
        auto buf = slice.Acquire();
        std::fill(buf.begin(), buf.end(), static_cast<uint8_t>(t));
        for (uint8_t b : buf) ASSERT_EQ(b, t);  // nobody else writes into a held buffer
        // Releasing in each round sends the buffer through the shared list, so threads can pick up
        // buffers that others have filled.
        slice.Release();
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(PoolDeathTest, AcquireTwiceAborts) {
  auto pool = MakePool(16);
  LazySlice slice = pool->MakeLazySlice();
  slice.Acquire();
  EXPECT_DEATH(slice.Acquire(), "buffer already acquired");
}

TEST(PoolDeathTest, ForeignBufferIsRefused) {
  auto pool = MakePool(16);
  EXPECT_DEATH(pool->Put(Pool::Buffer(15)), "Buffer length mismatch");
  Pool::Buffer roomy;
  // The size is right but the capacity is not: 16 bytes used, at least 64 reserved. Only the
  // capacity check can refuse this one.
  roomy.reserve(64);
  roomy.resize(16);
  EXPECT_DEATH(pool->Put(std::move(roomy)), "Buffer length mismatch");
  pool->Put(pool->Get());  // one of its own is fine
}

}  // namespace
}  // namespace korvel
