#include "runtime/isolate/page_allocator.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

namespace runtime::page_allocator {
namespace {

int protection(v8::PageAllocator::Permission access) {
  switch (access) {
    case v8::PageAllocator::kNoAccess:
    case v8::PageAllocator::kNoAccessWillJitLater:
      return PROT_NONE;
    case v8::PageAllocator::kRead:
      return PROT_READ;
    case v8::PageAllocator::kReadWrite:
      return PROT_READ | PROT_WRITE;
    case v8::PageAllocator::kReadWriteExecute:
      return PROT_READ | PROT_WRITE | PROT_EXEC;
    case v8::PageAllocator::kReadExecute:
      return PROT_READ | PROT_EXEC;
  }
  return PROT_NONE;
}

std::uintptr_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

}  // namespace

PooledPageAllocator::PooledPageAllocator(page_pool::PagePoolLimits limits,
                                         std::function<void()> on_kept)
    : page_size_(static_cast<size_t>(sysconf(_SC_PAGESIZE))),
      pool_(limits),
      on_kept_(std::move(on_kept)),
      random_(std::random_device{}()) {}

void PooledPageAllocator::SetRandomMmapSeed(int64_t value) {
  std::lock_guard lock(mutex_);
  random_ = std::mt19937_64(static_cast<std::uint64_t>(value));
}

void* PooledPageAllocator::GetRandomMmapAddr() {
  std::uint64_t raw;
  {
    std::lock_guard lock(mutex_);
    raw = random_();
  }
  // 46 bits of user address space, as V8's own allocator chooses on x64 Linux.
  raw &= std::uint64_t{0x3FFFFFFFF000};
  return reinterpret_cast<void*>(raw & ~(std::uint64_t{AllocatePageSize()} - 1));
}

void* PooledPageAllocator::map(void* hint, size_t length, size_t alignment, int prot) {
  if (alignment < page_size_) alignment = page_size_;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  if (prot == PROT_NONE) flags |= MAP_NORESERVE;
  hint = reinterpret_cast<void*>(address_of(hint) & ~(std::uintptr_t{alignment} - 1));
  // V8's hints are aligned and usually free: one call when the kernel honours the hint.
  if (hint != nullptr) {
    void* p = mmap(hint, length, prot, flags, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (address_of(p) % alignment == 0) return p;
    munmap(p, length);
  }
  const size_t request = length + alignment - page_size_;
  void* p = mmap(hint, request, prot, flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const std::uintptr_t base = address_of(p);
  const std::uintptr_t aligned = (base + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  const size_t prefix = aligned - base;
  const size_t suffix = request - prefix - length;
  if (prefix != 0) munmap(p, prefix);
  if (suffix != 0) munmap(reinterpret_cast<void*>(aligned + length), suffix);
  return reinterpret_cast<void*>(aligned);
}

void* PooledPageAllocator::AllocatePages(void* hint, size_t length, size_t alignment,
                                         Permission access) {
  // Heap pages, and large-object pages (each more than half a heap page) up to the largest size.
  const size_t min_region = pool_.limits().min_region_bytes;
  const size_t size = length > min_region / 2 ? pool_.size_for(length) : 0;
  const bool pooled = size != 0 && alignment != 0 && alignment <= min_region &&
                      (access == kNoAccess || access == kReadWrite);
  if (!pooled) return map(hint, length, alignment, protection(access));
  void* region = pool_.take(size);
  if (region == nullptr) {
    region = map(hint, size, pool_.limits().min_region_bytes, PROT_READ | PROT_WRITE);
    if (region == nullptr) return nullptr;
  }
  std::lock_guard lock(mutex_);
  live_[static_cast<const char*>(region)] = Region{length, size, true};
  return region;
}

bool PooledPageAllocator::FreePages(void* address, size_t length) {
  std::optional<Region> region;
  {
    std::lock_guard lock(mutex_);
    if (auto it = live_.find(static_cast<const char*>(address)); it != live_.end()) {
      region = it->second;
      live_.erase(it);
    }
  }
  if (!region) return munmap(address, length) == 0;
  if ((region->read_write || mprotect(address, region->size, PROT_READ | PROT_WRITE) == 0) &&
      pool_.give(address, region->size)) {
    if (on_kept_) on_kept_();
    return true;
  }
  return munmap(address, region->size) == 0;
}

bool PooledPageAllocator::ReleasePages(void* address, size_t length, size_t new_length) {
  size_t size = length;
  {
    // A shortened region leaves the pool's sizes: it is V8's alone from now on.
    std::lock_guard lock(mutex_);
    if (auto it = live_.find(static_cast<const char*>(address)); it != live_.end()) {
      size = it->second.size;
      live_.erase(it);
    }
  }
  return munmap(static_cast<char*>(address) + new_length, size - new_length) == 0;
}

bool PooledPageAllocator::keep_read_write(const void* address, size_t length,
                                          Permission access) {
  const char* begin = static_cast<const char*>(address);
  const char* end = begin + length;
  std::lock_guard lock(mutex_);
  if (live_.empty()) return false;
  auto it = live_.upper_bound(begin);
  if (it != live_.begin()) --it;
  for (; it != live_.end() && it->first < end; ++it) {
    Region& r = it->second;
    if (it->first + r.size <= begin) continue;
    if (it->first == begin && length == r.length) {
      if (r.read_write && (access == kReadWrite || access == kNoAccess)) return true;
      r.read_write = access == kReadWrite && length == r.size;
      return false;
    }
    r.read_write = r.read_write && access == kReadWrite;
  }
  return false;
}

bool PooledPageAllocator::in_live_region(const void* address, size_t size) {
  const char* begin = static_cast<const char*>(address);
  std::lock_guard lock(mutex_);
  auto it = live_.upper_bound(begin);
  if (it == live_.begin()) return false;
  --it;
  return begin + size <= it->first + it->second.size;
}

bool PooledPageAllocator::SetPermissions(void* address, size_t length, Permission access) {
  if (keep_read_write(address, length, access)) return true;
  // Pages made inaccessible keep their memory: an isolate lives for one request, and what it
  // made inaccessible (guard pages, code pages given back) is unmapped with it at its end.
  // Dropping the pages now would cost a system call each time and a fault if used again.
  return mprotect(address, length, protection(access)) == 0;
}

bool PooledPageAllocator::DiscardSystemPages(void* address, size_t size) {
  // A hint: pages of a pooled-size region stay, to be zeroed and reused when it is freed.
  if (in_live_region(address, size)) return true;
  return madvise(address, size, MADV_DONTNEED) == 0;
}

bool PooledPageAllocator::DecommitPages(void* address, size_t size) {
  keep_read_write(address, size, kNoAccess);
  {
    // The range is no longer read-write, whatever V8 asked of the region before.
    std::lock_guard lock(mutex_);
    auto it = live_.upper_bound(static_cast<const char*>(address));
    if (it != live_.begin() && (--it)->first + it->second.size > static_cast<const char*>(address))
      it->second.read_write = false;
  }
  // A fresh mapping over the range: inaccessible, and zero when committed again.
  void* p = mmap(address, size, PROT_NONE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == address;
}

}  // namespace runtime::page_allocator
