// Memory safety of the host layer where its wait or its allocations end abnormally: an event-loop
// wait cancelled by its caller leaves nothing behind that a later op completion could touch, the
// ArrayBuffer budget refuses a backing store past it (RangeError) and gives back what is freed,
// and one allocation far beyond the heap limit stops the script, not the process; heap pages one
// isolate freed reach the next one zeroed, their pool stays within its cap and empties when idle.
// Small enough to run under AddressSanitizer (label asan).
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <v8-platform.h>

#include "runtime/host/buffer_allocator.hpp"
#include "runtime/host/js_runtime.hpp"
#include "runtime/isolate/v8_platform.hpp"

namespace {

namespace host = runtime::host;

// Never completes by itself; the test completes it when it wants the op table to wake.
host::Completer g_parked;
host::AsyncOpResult op_park(host::OpCall& call) {
  g_parked = call.defer();
  return host::AsyncOpResult::deferred();
}

host::Extension park_ext() {
  return {"park", {host::OpDecl::async<&op_park>("op_park", 0)}, nullptr};
}

std::unique_ptr<host::JsRuntime> make_runtime(host::RuntimeOptions o) {
  o.extensions.push_back(park_ext());
  auto r = host::JsRuntime::create(std::move(o));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : nullptr;
}

// Runs `io` until `done` or the deadline (which only keeps a broken build from hanging).
template <class Pred>
bool run_until(boost::asio::io_context& io, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(HostEventLoop, CancelledWaitLeavesNothingForALaterCompletion) {
  boost::asio::io_context io;
  host::RuntimeOptions o;
  o.io = &io;
  auto rt = make_runtime(std::move(o));
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->execute_script("t.js", "globalThis.settled = false;"
                                         "Brisendal.core.ops.op_park().then(() => { settled = true; });")
                  .ok());
  ASSERT_EQ(rt->pending_ops(), 1u);

  boost::asio::cancellation_signal cancel;
  std::optional<common::Result<host::PollStatus, host::HostError>> outcome;
  bool threw = false;
  auto wait = [&]() -> common::async::Task<void> {
    outcome.emplace(co_await rt->run_event_loop_until_async({}));
  };
  boost::asio::co_spawn(io, wait(),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                          if (e) threw = true;
                        }));
  io.poll();  // the loop ticks once and starts waiting for the parked op
  cancel.emit(boost::asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io, [&] { return outcome.has_value() || threw; }));
  EXPECT_FALSE(threw);  // an exception would leave the frame without its cleanup having run
  EXPECT_TRUE(outcome.has_value() && !outcome->ok() &&
              outcome->error().message == "event loop wait cancelled");

  // The op completes after the waiting frame is gone: its wake-up must find no stale timer.
  g_parked.resolve(std::string("late"));
  io.restart();
  io.poll();
  ASSERT_TRUE(rt->run_event_loop().ok());
  EXPECT_EQ(rt->execute_script_string("t.js", "String(settled)").value(), "true");
}

TEST(HostBuffers, BudgetRefusesPastItAndTakesBackWhatIsFreed) {
  host::BudgetAllocator budget(1000);
  void* a = budget.Allocate(600);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(a)[599], 0);  // zeroed
  EXPECT_EQ(budget.AllocateUninitialized(401), nullptr);
  EXPECT_EQ(budget.Allocate(std::size_t(-1)), nullptr);  // no overflow around the budget
  void* b = budget.AllocateUninitialized(400);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(budget.in_use(), 1000u);
  budget.Free(a, 600);
  EXPECT_EQ(budget.in_use(), 400u);
  void* c = budget.Allocate(600);
  EXPECT_NE(c, nullptr);
  budget.Free(b, 400);
  budget.Free(c, 600);
  EXPECT_EQ(budget.in_use(), 0u);
  // The heap's share of the budget is not there for backing stores; a heap past the budget
  // leaves none.
  budget.set_heap_used(700);
  EXPECT_EQ(budget.Allocate(301), nullptr);
  void* d = budget.Allocate(300);
  EXPECT_NE(d, nullptr);
  budget.Free(d, 300);
  budget.set_heap_used(5000);
  EXPECT_EQ(budget.Allocate(1), nullptr);
}

TEST(HostBuffers, BackingStoresPastTheBudgetFailInJavaScript) {
  host::RuntimeOptions o;
  o.array_buffer_budget_bytes = 64u << 20;
  auto rt = make_runtime(std::move(o));
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->execute_script_string("t.js", R"(
      const held = [];
      let refused = '';
      try {
        for (let i = 0; i < 3; i++) held.push(new Uint8Array(512 * 1024 * 1024));
      } catch (e) { refused = e.constructor.name; }
      // Within the budget, buffers come and go freely.
      const small = [];
      for (let i = 0; i < 8; i++) small.push(new ArrayBuffer(4 * 1024 * 1024));
      refused + ' ' + held.length + ' ' + small.length;
  )").value(), "RangeError 0 8");
}

// Allocations V8 makes in one piece, each far beyond a 32 MiB heap: the script stops with
// the heap-limit error and the isolate serves the next script.
TEST(HostHeap, OneHugeAllocationStopsTheScriptNotTheProcess) {
  const char* const scripts[] = {
      "new Array(24 * 1024 * 1024).fill(1.5).length",
      "let s = 'x'; for (;;) { s += s; s.indexOf('y'); }",
  };
  for (const char* script : scripts) {
    host::RuntimeOptions o;
    o.heap_limit_bytes = 32u << 20;
    auto rt = make_runtime(std::move(o));
    ASSERT_TRUE(rt);
    auto r = rt->execute_script("t.js", script);
    ASSERT_FALSE(r.ok()) << script;
    EXPECT_EQ(r.error().kind, host::HostErrorKind::HeapLimit) << script << ": " << r.error().message;
    EXPECT_EQ(rt->execute_script_string("t.js", "String(6 * 7)").value(), "42") << script;
  }
}

// A tenant that fills its heap (regular pages and large objects) with its secrets up to the limit.
constexpr const char* k_hoarder =
    "const keep = []; const secret = 'TENANT-SECRET-'.repeat(64);"
    "for (let i = 0;; i++) { keep.push(secret + i);"
    "  if (i % 1000 === 0) keep.push(new Array(40000).fill(secret)); }";

void run_hoarder() {
  host::RuntimeOptions o;
  o.heap_limit_bytes = 32u << 20;
  auto rt = make_runtime(std::move(o));
  ASSERT_TRUE(rt);
  auto r = rt->execute_script("hoard.js", k_hoarder);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, host::HostErrorKind::HeapLimit) << r.error().message;
}

// Everything the pool holds, taken as the next isolate would take it: each region must read as
// zero once V8 makes it read-write. Returns how many regions came out of the pool.
int drain_pool_expecting_zeros() {
  v8::PageAllocator& pages = *runtime::v8_platform::ensure_initialized().GetPageAllocator();
  std::vector<std::pair<void*, std::size_t>> taken;
  int from_pool = 0;
  for (std::size_t size = 256 * 1024; size <= 2 * 1024 * 1024; size *= 2) {
    for (;;) {
      const std::size_t before = runtime::v8_platform::pooled_page_bytes();
      void* region = pages.AllocatePages(nullptr, size, 256 * 1024, v8::PageAllocator::kNoAccess);
      EXPECT_NE(region, nullptr);
      if (region == nullptr) break;
      taken.emplace_back(region, size);
      if (runtime::v8_platform::pooled_page_bytes() == before) break;  // a fresh one: none held
      ++from_pool;
      EXPECT_TRUE(pages.SetPermissions(region, size, v8::PageAllocator::kReadWrite));
      const auto* b = static_cast<const unsigned char*>(region);
      EXPECT_TRUE(std::all_of(b, b + size, [](unsigned char c) { return c == 0; }))
          << "a pooled region of " << size << " bytes kept what its last isolate wrote";
    }
  }
  for (auto [region, size] : taken) pages.FreePages(region, size);
  return from_pool;
}

TEST(HostPages, HeapPagesOneTenantFilledReachTheNextIsolateZeroed) {
  run_hoarder();
  EXPECT_GT(drain_pool_expecting_zeros(), 0) << "the hoarder's pages never reached the pool";
  // And a fresh isolate after it starts and runs as usual on those pages.
  auto rt = make_runtime({});
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->execute_script_string("t.js", "String([1, 2, 3].map(x => x * 2))").value(), "2,4,6");
}

TEST(HostPages, PoolStaysWithinItsCapUnderConcurrentHoarders) {
  std::vector<std::thread> tenants;
  for (int t = 0; t < 4; ++t)
    tenants.emplace_back([] {
      for (int i = 0; i < 2; ++i) run_hoarder();
    });
  for (auto& t : tenants) t.join();
  EXPECT_GT(runtime::v8_platform::pooled_page_bytes(), 0u);
  EXPECT_LE(runtime::v8_platform::pooled_page_bytes(),
            runtime::v8_platform::pooled_page_limit_bytes());
}

TEST(HostPages, PoolGivesItsMemoryBackWhenIdle) {
  run_hoarder();
  ASSERT_GT(runtime::v8_platform::pooled_page_bytes(), 0u);
  // Idle from here: the pool's periodic trim unmaps what nobody took (the deadline only keeps a
  // broken build from hanging).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (runtime::v8_platform::pooled_page_bytes() != 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(runtime::v8_platform::pooled_page_bytes(), 0u);
}

}  // namespace
