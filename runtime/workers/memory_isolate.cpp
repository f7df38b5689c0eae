// The memory figure of a JavaScript runtime's isolate, read from V8's heap statistics.
#include <v8.h>

#include "runtime/host/js_runtime.hpp"
#include "runtime/workers/memory.hpp"

namespace runtime::memory {

UsageSource isolate_usage_source(const host::JsRuntime& runtime) {
  v8::Isolate* isolate = runtime.isolate();
  return [isolate]() -> std::uint64_t {
    v8::HeapStatistics stats;
    isolate->GetHeapStatistics(&stats);
    return static_cast<std::uint64_t>(stats.used_heap_size()) +
           static_cast<std::uint64_t>(stats.external_memory());
  };
}

}  // namespace runtime::memory
