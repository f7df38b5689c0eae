/*
 * Provides zeroed or raw memory for ArrayBuffers and keeps a lock-free count of the bytes handed
 * out. Both allocation calls first book the length with reserve(), then ask the C heap, and cancel
 * the booking if that fails. Free must get the length that was booked, or the count drifts.
 */
#include "runtime/host/buffer_allocator.hpp"

#include <algorithm>
#include <cstdlib>

namespace runtime::host {

bool BudgetAllocator::reserve(std::size_t length) {
  std::size_t used = in_use_.load(std::memory_order_relaxed);
  for (;;) {
    if (budget_ != 0) {
      // Heap use above the budget is cut to it, so the subtraction below cannot wrap.
      const std::size_t heap = std::min(heap_used_.load(std::memory_order_relaxed), budget_);
      const std::size_t room = budget_ - heap;
      // Subtracts instead of adding, as used + length could overflow. With budget 100, heap 30 and
      // used 50, room is 70: 20 more bytes fit, 21 do not.
      if (length > room || used > room - length) return false;
    }
    if (in_use_.compare_exchange_weak(used, used + length, std::memory_order_relaxed)) return true;
  }
}

void* BudgetAllocator::Allocate(std::size_t length) {
  if (!reserve(length)) return nullptr;
  // A zero length still asks for one byte, because calloc(0) may return null, which would read as
  // a failure.
  void* p = std::calloc(length == 0 ? 1 : length, 1);
  if (!p) in_use_.fetch_sub(length, std::memory_order_relaxed);
  return p;
}

void* BudgetAllocator::AllocateUninitialized(std::size_t length) {
  if (!reserve(length)) return nullptr;
  void* p = std::malloc(length == 0 ? 1 : length);
  if (!p) in_use_.fetch_sub(length, std::memory_order_relaxed);
  return p;
}

void BudgetAllocator::Free(void* data, std::size_t length) {
  if (!data) return;
  std::free(data);
  in_use_.fetch_sub(length, std::memory_order_relaxed);
}

}  // namespace runtime::host
