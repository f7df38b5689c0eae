// PagePool: read-write memory regions that a finished isolate gave back, zeroed and kept for the
// next isolate instead of unmapped and faulted in again. Regions come in a few sizes (powers of
// two from the heap's page size up); the pool is capped, and regions that sat unused through a
// whole trim interval are unmapped, so an idle process gives the memory back.
// Thread-safe: every call may come from any thread (V8's own threads included).
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace runtime::page_pool {

struct PagePoolLimits {
  // The smallest and largest sizes pooled, powers of two; every power of two in between is a
  // size too. Held regions are aligned to the smallest.
  std::size_t min_region_bytes = 256 * 1024;
  std::size_t max_region_bytes = 2 * 1024 * 1024;
  // Held regions never pass this many bytes in all; a region given back beyond it is refused.
  std::size_t max_bytes = 64 * 1024 * 1024;
};

class PagePool {
 public:
  explicit PagePool(PagePoolLimits limits);
  ~PagePool();  // unmaps every held region
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;

  const PagePoolLimits& limits() const { return limits_; }

  // The pooled size that holds `bytes`: the smallest size at least that large, or 0 when it is
  // larger than every pooled size.
  std::size_t size_for(std::size_t bytes) const;

  // A held region of `size` (a pooled size) — read-write, every byte zero, aligned to the
  // smallest size — or nullptr when none.
  void* take(std::size_t size);

  // Keeps `region` of `size` (a pooled size; read-write, aligned to the smallest size, mapped
  // privately and anonymously), zeroing it first so nothing written there reaches its next user.
  // False when the pool is full: the region stays the caller's to unmap.
  bool give(void* region, std::size_t size);

  // Unmaps the regions no take() needed since the previous call (per size, the fewest held at any
  // moment in between). Returns the bytes unmapped. Called once per trim interval.
  std::size_t trim();

  // Unmaps every held region (memory is short). Returns the bytes unmapped.
  std::size_t release_all();

  std::size_t held_bytes() const;

 private:
  // Unmaps, from each size's stack, the regions no isolate took since the last trim (all of them
  // when `everything`); the bytes unmapped.
  std::size_t unmap_oldest(bool everything);
  struct Shelf {
    std::vector<void*> held;     // the last given is taken first
    std::size_t low_water = 0;   // fewest held since the last trim
  };
  std::size_t shelf_index(std::size_t size) const;

  const PagePoolLimits limits_;
  mutable std::mutex mutex_;
  std::vector<Shelf> shelves_;  // guarded by mutex_; one per size, smallest first
  std::size_t held_bytes_ = 0;  // guarded by mutex_; held and being zeroed by give()
};

}  // namespace runtime::page_pool
