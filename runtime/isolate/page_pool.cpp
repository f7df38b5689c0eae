/*
 * Keeps freed regions on one stack per size: give pushes, take pops, and trim or release_all hands
 * them back to the system. One mutex guards the stacks and the byte count, while zeroing and
 * unmapping run outside it, on regions no other thread can reach through the pool.
 */
#include "runtime/isolate/page_pool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace runtime::page_pool {

PagePool::PagePool(PagePoolLimits limits) : limits_(limits) {
  // The default limits make four shelves, 256 KiB to 2 MiB. Each reserves as many slots as the cap
  // allows, so give never reallocates.
  for (std::size_t size = limits_.min_region_bytes; size <= limits_.max_region_bytes; size *= 2)
    shelves_.emplace_back().held.reserve(limits_.max_bytes / size);
}

PagePool::~PagePool() { release_all(); }

std::size_t PagePool::size_for(std::size_t bytes) const {
  if (bytes > limits_.max_region_bytes) return 0;
  // 300 KiB becomes 512 KiB; anything below the minimum, zero included, becomes the minimum.
  return std::max(limits_.min_region_bytes, std::bit_ceil(bytes));
}

// With a 256 KiB minimum, 1 MiB gives 20 - 18 = shelf 2.
std::size_t PagePool::shelf_index(std::size_t size) const {
  return static_cast<std::size_t>(std::countr_zero(size) -
                                  std::countr_zero(limits_.min_region_bytes));
}

void* PagePool::take(std::size_t size) {
  std::lock_guard lock(mutex_);
  Shelf& shelf = shelves_[shelf_index(size)];
  if (shelf.held.empty()) return nullptr;
  void* region = shelf.held.back();
  shelf.held.pop_back();
  shelf.low_water = std::min(shelf.low_water, shelf.held.size());
  held_bytes_ -= size;
  return region;
}

bool PagePool::give(void* region, std::size_t size) {
  {
    std::lock_guard lock(mutex_);
    if (held_bytes_ + size > limits_.max_bytes) return false;
    held_bytes_ += size;  // counted while it is zeroed, so the cap holds meanwhile
  }
  // Outside the lock: other threads take and give while this region is cleared.
  std::memset(region, 0, size);
  std::lock_guard lock(mutex_);
  shelves_[shelf_index(size)].held.push_back(region);
  return true;
}

std::size_t PagePool::trim() { return unmap_oldest(false); }

std::size_t PagePool::release_all() { return unmap_oldest(true); }

std::size_t PagePool::unmap_oldest(bool everything) {
  std::vector<std::pair<void*, std::size_t>> surplus;
  {
    std::lock_guard lock(mutex_);
    std::size_t size = limits_.min_region_bytes;
    for (Shelf& shelf : shelves_) {
      // If a shelf dipped to 2 regions and now holds 6, the bottom 2 were never needed and go.
      const std::size_t count = everything ? shelf.held.size() : std::min(shelf.low_water, shelf.held.size());
      const auto n = static_cast<std::ptrdiff_t>(count);
      // The bottom of the stack: the regions given back longest ago.
      for (auto it = shelf.held.begin(); it != shelf.held.begin() + n; ++it)
        surplus.emplace_back(*it, size);
      shelf.held.erase(shelf.held.begin(), shelf.held.begin() + n);
      // The next interval starts from what is left.
      shelf.low_water = shelf.held.size();
      held_bytes_ -= count * size;
      size *= 2;
    }
  }
  std::size_t bytes = 0;
  for (auto [region, size] : surplus) {
    munmap(region, size);
    bytes += size;
  }
  return bytes;
}

// Counted from the shelves because held_bytes_ also includes regions still being zeroed.
std::size_t PagePool::held_bytes() const {
  std::lock_guard lock(mutex_);
  std::size_t bytes = 0;
  std::size_t size = limits_.min_region_bytes;
  for (const Shelf& shelf : shelves_) {
    bytes += shelf.held.size() * size;
    size *= 2;
  }
  return bytes;
}

}  // namespace runtime::page_pool
