// PooledPageAllocator: the page allocator V8 gets from our platform. Regions up to the pool's
// largest size (heap pages, and large-object pages of modest size) go back to a PagePool when
// freed and come out of it zeroed for the next isolate; every other region is mapped and unmapped
// as usual. Thread-safe: V8 calls it from any thread.
#pragma once

#include <v8-platform.h>

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <random>

#include "runtime/isolate/page_pool.hpp"

namespace runtime::page_allocator {

class PooledPageAllocator final : public v8::PageAllocator {
 public:
  // `on_kept` runs (on the freeing thread) each time a freed region went into the pool.
  PooledPageAllocator(page_pool::PagePoolLimits limits, std::function<void()> on_kept);

  page_pool::PagePool& pool() { return pool_; }

  size_t AllocatePageSize() override { return page_size_; }
  size_t CommitPageSize() override { return page_size_; }
  void SetRandomMmapSeed(int64_t value) override;
  void* GetRandomMmapAddr() override;
  void* AllocatePages(void* hint, size_t length, size_t alignment, Permission access) override;
  bool FreePages(void* address, size_t length) override;
  bool ReleasePages(void* address, size_t length, size_t new_length) override;
  bool SetPermissions(void* address, size_t length, Permission access) override;
  bool DiscardSystemPages(void* address, size_t size) override;
  bool DecommitPages(void* address, size_t size) override;

 private:
  // A live region from the pool's sizes: V8 asked for `length` bytes of its `size`, and whether all
  // of it is read-write. Pooled regions are handed out read-write, even when V8 asked for no
  // access: V8 makes such a region read-write before it touches it, and that call then needs no
  // system call.
  struct Region {
    size_t length;
    size_t size;
    bool read_write;
  };

  // A permission change of [address, address + length): true when it is all of a live pooled
  // region that is read-write and asked to be read-write or inaccessible, which then stays
  // read-write and resident (it is the isolate's own memory, zeroed when freed, so nothing is
  // gained by trapping on it or dropping its pages). Otherwise notes which live regions are no
  // longer read-write throughout, and false: the change is to be made.
  bool keep_read_write(const void* address, size_t length, Permission access);
  // True when [address, address + size) lies in a live pooled region.
  bool in_live_region(const void* address, size_t size);
  // Maps `length` bytes aligned to `alignment` near `hint`; nullptr when the system refuses.
  void* map(void* hint, size_t length, size_t alignment, int protection);

  const size_t page_size_;
  page_pool::PagePool pool_;
  const std::function<void()> on_kept_;
  std::mutex mutex_;
  std::map<const char*, Region> live_;  // guarded by mutex_
  std::mt19937_64 random_;              // guarded by mutex_
};

}  // namespace runtime::page_allocator
