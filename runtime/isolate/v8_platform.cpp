#include "runtime/isolate/v8_platform.hpp"

#include <libplatform/libplatform.h>
#include <v8.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "runtime/isolate/page_allocator.hpp"

namespace runtime::v8_platform {
namespace {

// A fresh isolate's heap takes a few dozen pages of V8's page size (256 KiB) and some larger
// objects; a pool this size serves the isolates of every worker thread while staying small next
// to the heap limits.
constexpr page_pool::PagePoolLimits k_pool_limits{256 * 1024, 2 * 1024 * 1024, 64 * 1024 * 1024};
// Pool regions no isolate took over a whole interval this long are unmapped.
constexpr double k_trim_interval_seconds = 2.0;

// libplatform's platform (worker threads, task queues, clocks) with our page allocator.
class Platform final : public v8::Platform {
 public:
  explicit Platform(std::unique_ptr<v8::Platform> inner)
      : inner_(std::move(inner)), pages_(k_pool_limits, [this] { schedule_trim(); }) {}

  v8::Platform& inner() { return *inner_; }
  page_pool::PagePool& pool() { return pages_.pool(); }

  // Starts the trim cycle once the pool holds something; it stops itself when the pool is empty.
  void schedule_trim() {
    if (!trim_pending_.exchange(true)) {
      inner_->CallDelayedOnWorkerThread(std::make_unique<TrimTask>(*this),
                                        k_trim_interval_seconds);
    }
  }

  v8::PageAllocator* GetPageAllocator() override { return &pages_; }
  v8::ZoneBackingAllocator* GetZoneBackingAllocator() override {
    return inner_->GetZoneBackingAllocator();
  }
  void OnCriticalMemoryPressure() override {
    pages_.pool().release_all();
    inner_->OnCriticalMemoryPressure();
  }
  bool OnCriticalMemoryPressure(size_t length) override {
    const bool released = pages_.pool().release_all() != 0;
    return inner_->OnCriticalMemoryPressure(length) || released;
  }
  int NumberOfWorkerThreads() override { return inner_->NumberOfWorkerThreads(); }
  std::shared_ptr<v8::TaskRunner> GetForegroundTaskRunner(v8::Isolate* isolate) override {
    return inner_->GetForegroundTaskRunner(isolate);
  }
  void CallOnWorkerThread(std::unique_ptr<v8::Task> task) override {
    inner_->CallOnWorkerThread(std::move(task));
  }
  void CallBlockingTaskOnWorkerThread(std::unique_ptr<v8::Task> task) override {
    inner_->CallBlockingTaskOnWorkerThread(std::move(task));
  }
  void CallLowPriorityTaskOnWorkerThread(std::unique_ptr<v8::Task> task) override {
    inner_->CallLowPriorityTaskOnWorkerThread(std::move(task));
  }
  void CallDelayedOnWorkerThread(std::unique_ptr<v8::Task> task, double delay) override {
    inner_->CallDelayedOnWorkerThread(std::move(task), delay);
  }
  bool IdleTasksEnabled(v8::Isolate* isolate) override { return inner_->IdleTasksEnabled(isolate); }
  std::unique_ptr<v8::JobHandle> PostJob(v8::TaskPriority priority,
                                         std::unique_ptr<v8::JobTask> job) override {
    return inner_->PostJob(priority, std::move(job));
  }
  double MonotonicallyIncreasingTime() override { return inner_->MonotonicallyIncreasingTime(); }
  double CurrentClockTimeMillis() override { return inner_->CurrentClockTimeMillis(); }
  StackTracePrinter GetStackTracePrinter() override { return inner_->GetStackTracePrinter(); }
  v8::TracingController* GetTracingController() override { return inner_->GetTracingController(); }
  void DumpWithoutCrashing() override { inner_->DumpWithoutCrashing(); }
  v8::HighAllocationThroughputObserver* GetHighAllocationThroughputObserver() override {
    return inner_->GetHighAllocationThroughputObserver();
  }

 private:
  class TrimTask final : public v8::Task {
   public:
    explicit TrimTask(Platform& platform) : platform_(platform) {}
    void Run() override {
      platform_.pages_.pool().trim();
      platform_.trim_pending_.store(false);
      if (platform_.pages_.pool().held_bytes() != 0) platform_.schedule_trim();
    }

   private:
    Platform& platform_;
  };

  std::unique_ptr<v8::Platform> inner_;
  page_allocator::PooledPageAllocator pages_;
  std::atomic<bool> trim_pending_{false};
};

// Never destroyed: worker threads may still be disposing their isolates while the process exits,
// and a platform torn down under them crashes the exit.
Platform* g_platform = nullptr;

}  // namespace

v8::Platform& ensure_initialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    // ICU data is linked into the system ICU library that libnode uses.
    v8::V8::InitializeICU();
    // Every snapshot file is checked whole once, when first used (JsRuntime::create), and code
    // caches never leave the process: V8's own checks per isolate would repeat that work.
    v8::V8::SetFlagsFromString("--no-verify-snapshot-checksum");
    // An isolate lives for one request, a few milliseconds of script. Baseline machine code and
    // the machine code of a regular expression run once or twice pay back neither their
    // compilation nor the two permission changes of a write-protected code page that each code
    // object costs. Functions that get hot still reach the optimising compiler, and an
    // expression run many times, or over a long text, still becomes machine code.
    v8::V8::SetFlagsFromString("--no-sparkplug --regexp-tier-up-ticks=100");
    g_platform = new Platform(v8::platform::NewDefaultPlatform());
    v8::V8::InitializePlatform(g_platform);
    v8::V8::Initialize();
  });
  return *g_platform;
}

bool pump_message_loop(v8::Isolate* isolate) {
  ensure_initialized();
  return v8::platform::PumpMessageLoop(&g_platform->inner(), isolate);
}

void isolate_disposed(v8::Isolate* isolate) {
  ensure_initialized();
  v8::platform::NotifyIsolateShutdown(&g_platform->inner(), isolate);
}

std::size_t pooled_page_bytes() {
  ensure_initialized();
  return g_platform->pool().held_bytes();
}

std::size_t pooled_page_limit_bytes() { return k_pool_limits.max_bytes; }

}  // namespace runtime::v8_platform
