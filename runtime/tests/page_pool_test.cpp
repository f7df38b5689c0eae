// The pool of freed heap pages: what one isolate wrote never reaches the next, the cap holds, and
// regions nobody takes are unmapped again.
#include "runtime/isolate/page_pool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using runtime::page_pool::PagePool;
using runtime::page_pool::PagePoolLimits;

constexpr std::size_t k_region = 256 * 1024;

// A private anonymous read-write region of `size` aligned to k_region, as V8's heap pages are.
void* map_region(std::size_t size = k_region) {
  void* p = mmap(nullptr, size + k_region, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                 0);
  if (p == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (base + k_region - 1) & ~(k_region - 1);
  if (aligned != base) munmap(p, aligned - base);
  const std::size_t tail = base + size + k_region - (aligned + size);
  if (tail != 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
  return reinterpret_cast<void*>(aligned);
}

bool all_zero(const void* region) {
  const auto* b = static_cast<const unsigned char*>(region);
  return std::all_of(b, b + k_region, [](unsigned char c) { return c == 0; });
}

bool mapped(void* region) { return msync(region, k_region, MS_ASYNC) == 0; }

TEST(PagePool, RegionWrittenByOneUserComesOutZeroedForTheNext) {
  PagePool pool(PagePoolLimits{k_region, 4 * k_region, 4 * k_region});
  void* region = map_region();
  ASSERT_NE(region, nullptr);
  std::memset(region, 0xA5, k_region);  // one tenant's secrets, to its last byte
  ASSERT_TRUE(pool.give(region, k_region));
  void* again = pool.take(k_region);
  ASSERT_EQ(again, region);
  EXPECT_TRUE(all_zero(again));
  EXPECT_EQ(pool.take(k_region), nullptr);
  munmap(again, k_region);
}

TEST(PagePool, LargerRegionsAreKeptBySizeAndZeroedWhole) {
  PagePool pool(PagePoolLimits{k_region, 4 * k_region, 8 * k_region});
  EXPECT_EQ(pool.size_for(1), k_region);
  EXPECT_EQ(pool.size_for(k_region + 1), 2 * k_region);
  EXPECT_EQ(pool.size_for(4 * k_region), 4 * k_region);
  EXPECT_EQ(pool.size_for(4 * k_region + 1), 0u);
  void* big = map_region(2 * k_region);
  ASSERT_NE(big, nullptr);
  std::memset(big, 0x5A, 2 * k_region);
  ASSERT_TRUE(pool.give(big, 2 * k_region));
  EXPECT_EQ(pool.take(k_region), nullptr);  // not handed out for another size
  void* again = pool.take(2 * k_region);
  ASSERT_EQ(again, big);
  const auto* bytes = static_cast<const unsigned char*>(again);
  EXPECT_TRUE(std::all_of(bytes, bytes + 2 * k_region, [](unsigned char c) { return c == 0; }));
  munmap(again, 2 * k_region);
}

TEST(PagePool, RefusesRegionsBeyondItsCap) {
  PagePool pool(PagePoolLimits{k_region, 4 * k_region, 2 * k_region});
  std::vector<void*> regions;
  for (int i = 0; i < 3; ++i) regions.push_back(map_region());
  EXPECT_TRUE(pool.give(regions[0], k_region));
  EXPECT_TRUE(pool.give(regions[1], k_region));
  EXPECT_FALSE(pool.give(regions[2], k_region));  // still the caller's: it must unmap it
  EXPECT_EQ(pool.held_bytes(), 2 * k_region);
  EXPECT_TRUE(mapped(regions[2]));
  munmap(regions[2], k_region);
}

TEST(PagePool, UnmapsRegionsNoTakeNeededThroughAnInterval) {
  PagePool pool(PagePoolLimits{k_region, 4 * k_region, 8 * k_region});
  std::vector<void*> regions;
  for (int i = 0; i < 4; ++i) {
    regions.push_back(map_region());
    ASSERT_TRUE(pool.give(regions.back(), k_region));
  }
  EXPECT_EQ(pool.trim(), 0u);  // the interval the regions arrived in
  // Busy: one region is taken and given back; the three below it sat unused.
  void* busy = pool.take(k_region);
  ASSERT_TRUE(pool.give(busy, k_region));
  EXPECT_EQ(pool.trim(), 3 * k_region);
  EXPECT_EQ(pool.held_bytes(), k_region);
  for (void* r : regions)
    if (r != busy) EXPECT_FALSE(mapped(r));
  // Idle: the last one goes too.
  EXPECT_EQ(pool.trim(), k_region);
  EXPECT_EQ(pool.held_bytes(), 0u);
  EXPECT_FALSE(mapped(busy));
}

TEST(PagePool, ReleaseAllUnmapsEverything) {
  PagePool pool(PagePoolLimits{k_region, 4 * k_region, 8 * k_region});
  void* a = map_region();
  void* b = map_region();
  ASSERT_TRUE(pool.give(a, k_region));
  ASSERT_TRUE(pool.give(b, k_region));
  EXPECT_EQ(pool.release_all(), 2 * k_region);
  EXPECT_EQ(pool.take(k_region), nullptr);
  EXPECT_FALSE(mapped(a));
  EXPECT_FALSE(mapped(b));
}

// Threads that take a region, fill it with their own mark, check nobody else wrote there, and
// give it back: no region is ever held by two of them, and each comes out zeroed.
TEST(PagePool, ConcurrentUsersNeverShareARegionOrSeeEachOthersBytes) {
  PagePool pool(PagePoolLimits{k_region, 4 * k_region, 6 * k_region});
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.give(map_region(), k_region));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, mark = static_cast<unsigned char>(t + 1)] {
      for (int i = 0; i < 200; ++i) {
        void* r = pool.take(k_region);
        if (r == nullptr) {
          r = map_region();
        } else if (!all_zero(r)) {
          failures.fetch_add(1);
        }
        std::memset(r, mark, k_region);
        const auto* b = static_cast<const unsigned char*>(r);
        if (!std::all_of(b, b + k_region, [&](unsigned char c) { return c == mark; }))
          failures.fetch_add(1);
        if (!pool.give(r, k_region)) munmap(r, k_region);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool.held_bytes(), 6 * k_region);
}

}  // namespace
