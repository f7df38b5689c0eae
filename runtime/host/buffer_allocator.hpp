// BudgetAllocator: the ArrayBuffer allocator of one isolate, which counts every backing store
// against a byte budget (shared with the isolate's heap) when it is allocated and refuses one that
// would pass it (JavaScript then sees a RangeError). Thread-safe: V8 may free backing stores on
// its own threads.
#pragma once

#include <v8.h>

#include <atomic>
#include <cstddef>

namespace runtime::host {

class BudgetAllocator final : public v8::ArrayBuffer::Allocator {
 public:
  // `budget_bytes` 0: no budget (every allocation the system grants succeeds).
  explicit BudgetAllocator(std::size_t budget_bytes) : budget_(budget_bytes) {}

  void* Allocate(std::size_t length) override;
  void* AllocateUninitialized(std::size_t length) override;
  void Free(void* data, std::size_t length) override;

  // Bytes of the backing stores alive now.
  std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }
  std::size_t budget() const { return budget_; }
  // The isolate's heap as its last garbage collection left it: the budget is shared with it, so
  // heap and backing stores together stay within the tenant's limit.
  void set_heap_used(std::size_t bytes) { heap_used_.store(bytes, std::memory_order_relaxed); }

 private:
  // Takes `length` bytes of the budget; false when they are not there.
  bool reserve(std::size_t length);

  const std::size_t budget_;
  std::atomic<std::size_t> in_use_{0};
  std::atomic<std::size_t> heap_used_{0};
};

}  // namespace runtime::host
