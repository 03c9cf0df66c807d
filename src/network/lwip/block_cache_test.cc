/*
 * Exercises a block cache that keeps freed blocks by size class, up to a byte budget, and hands
 * them out again. The fixture gives each test an empty cache and clears it afterwards; the last
 * argument of the alloc and free calls chooses whether the cache is used.
 */
#include "block_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

class BlockCacheTest : public ::testing::Test {
 protected:
  ~BlockCacheTest() override { korvel_block_cache_clear(&cache); }
  void* alloc(size_t size) {
    void* p = korvel_block_cache_alloc(&cache, size, 1);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(max_align_t), 0u) << size;
    std::memset(p, 0xAB, size);  // the whole size is ours
    return p;
  }
  void release(void* p) { korvel_block_cache_free(&cache, p, 1); }

  korvel_block_cache cache{.free = {}, .cached_bytes = 0, .budget = 30 * KORVEL_BLOCK_GRANULE};
};

TEST_F(BlockCacheTest, FreedBlockComesBackForASizeOfItsClassOnly) {
  void* segment = alloc(1500);
  release(segment);
  EXPECT_EQ(cache.cached_bytes, 24 * KORVEL_BLOCK_GRANULE) << "1500 rounds up to 24 granules";
  void* record = alloc(40);
  EXPECT_NE(record, segment) << "another class";
  // 1480 also rounds up to 24 granules, so the cached 1500-byte block fits and leaves the cache
  // empty.
  void* again = alloc(1480);
  EXPECT_EQ(again, segment) << "same class";
  EXPECT_EQ(cache.cached_bytes, 0u);
  korvel_block_cache_free(&cache, record, 0);
  korvel_block_cache_free(&cache, again, 0);
}

TEST_F(BlockCacheTest, KeepsWithinItsBudgetAndNeverKeepsLargeOrZeroSizes) {
  std::vector<void*> small;
  // All six are allocated before any is released, so none is reused. Five of 6 granules fill the
  // budget of 30; a sixth would make 36.
  for (int i = 0; i < 6; ++i) small.push_back(alloc(6 * KORVEL_BLOCK_GRANULE));
  for (void* p : small) release(p);
  EXPECT_EQ(cache.cached_bytes, 30 * KORVEL_BLOCK_GRANULE) << "the sixth went back to malloc";

  korvel_block_cache_clear(&cache);
  release(alloc(KORVEL_BLOCK_MAX + 1));
  release(alloc(0));
  EXPECT_EQ(cache.cached_bytes, 0u);
}

TEST_F(BlockCacheTest, CallerCanBypassTheCacheBothWays) {
  void* p = alloc(100);
  korvel_block_cache_free(&cache, p, 0);
  EXPECT_EQ(cache.cached_bytes, 0u);

  void* kept = alloc(100);
  release(kept);
  // Bypassing on allocation must leave the cached block alone, although its class matches.
  void* fresh = korvel_block_cache_alloc(&cache, 100, 0);
  EXPECT_NE(fresh, kept);
  EXPECT_EQ(cache.cached_bytes, 2 * KORVEL_BLOCK_GRANULE) << "the kept block stays";
  release(fresh);
  korvel_block_cache_free(&cache, nullptr, 1);  // like free(NULL)
}

}  // namespace
