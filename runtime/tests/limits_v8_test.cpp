// Time and memory limits on a real isolate: the watchdog stops a script that never yields, a
// stop nobody consumed does not reach the next request, and an allocation bomb ends at the heap
// limit while the process and the isolate serve on.
#include <gtest/gtest.h>

#include <memory>

#include "runtime/host/js_runtime.hpp"
#include "runtime/workers/memory.hpp"
#include "runtime/workers/termination.hpp"

namespace {

namespace host = runtime::host;
using runtime::memory::MemoryConfig;
using runtime::termination::TerminationConfig;
using runtime::termination::WorkerTerminationManager;

std::unique_ptr<host::JsRuntime> make_runtime(std::size_t heap_limit = 0) {
  host::RuntimeOptions o;
  o.heap_limit_bytes = heap_limit;
  auto r = host::JsRuntime::create(std::move(o));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : nullptr;
}

TEST(LimitsOnV8, WatchdogStopsAnEndlessLoopAndTheNextRequestRuns) {
  auto rt = make_runtime();
  ASSERT_TRUE(rt);
  TerminationConfig config;
  config.wall_time_limit_ms = 200;
  WorkerTerminationManager guard("t", config);
  guard.attach(runtime::termination::isolate_stopper(*rt));

  guard.start_monitoring();
  auto r = rt->execute_script("bundle.js", "while (true) {}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, host::HostErrorKind::Terminated);
  EXPECT_TRUE(guard.is_terminated());
  auto check = guard.check_should_terminate();
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error().kind(), runtime::types::RuntimeErrorKind::Timeout);
  EXPECT_GT(check.error().timeout_ms(), 200u);

  guard.start_monitoring();  // the next request on the same isolate
  EXPECT_EQ(rt->execute_script_string("bundle.js", "String(6 * 7)").value(), "42");
  EXPECT_TRUE(guard.check_should_terminate().ok());
  EXPECT_FALSE(guard.is_terminated());
}

TEST(LimitsOnV8, StopThatNoScriptConsumedIsDroppedAtTheNextStart) {
  auto rt = make_runtime();
  ASSERT_TRUE(rt);
  auto stopper = runtime::termination::isolate_stopper(*rt);
  WorkerTerminationManager guard("t", TerminationConfig{});
  guard.attach(stopper);
  guard.start_monitoring();
  stopper->terminate();  // e.g. the limit passed after the script had already returned
  guard.start_monitoring();
  EXPECT_EQ(rt->execute_script_string("bundle.js", "String(1 + 1)").value(), "2");
}

TEST(LimitsOnV8, AllocationBombEndsAtTheHeapLimit) {
  MemoryConfig config;
  config.limit_mb = 32;
  auto rt = make_runtime(runtime::memory::isolate_heap_limit_bytes(config));
  ASSERT_TRUE(rt);
  auto measure = runtime::memory::isolate_usage_source(*rt);
  const auto before = measure();
  EXPECT_GT(before, 0u);

  auto r = rt->execute_script("bundle.js", "let a = []; for (;;) a.push(new Array(1e6));");
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind, host::HostErrorKind::HeapLimit) << r.error().message;
  EXPECT_EQ(rt->execute_script_string("bundle.js", "String(6 * 7)").value(), "42");
}

}  // namespace
