// Host layer cost: a runtime (isolate + context + op table) against a bare V8 isolate and context
// made in the same run, the rate of sync op calls, and an async op round trip.
#include <benchmark/benchmark.h>
#include <v8.h>

#include "bench/quiet_main.hpp"
#include "runtime/host/js_runtime.hpp"
#include "runtime/isolate/v8_platform.hpp"
#include "runtime/ops/platform/extension.hpp"
#include "runtime/ops/web_apis/extension.hpp"

namespace {

namespace host = runtime::host;

host::OpResult op_bench_sync(host::OpCall& call) { return static_cast<double>(call.length()); }

host::AsyncOpResult op_bench_async(host::OpCall& call) {
  host::Completer c = call.defer();
  c.resolve(1.0);  // completes through the cross-thread path, settled by the event loop
  return host::AsyncOpResult::deferred();
}

host::Extension bench_ext() {
  return {"bench",
          {host::OpDecl::sync<&op_bench_sync>("op_bench_sync", 1),
           host::OpDecl::async<&op_bench_async>("op_bench_async", 1)},
          nullptr};
}

void BM_BareIsolateAndContext(benchmark::State& state) { bench::bare_isolate_and_context(state); }
BENCHMARK(BM_BareIsolateAndContext)->Unit(benchmark::kMicrosecond);

void BM_HostRuntimeWithBothExtensions(benchmark::State& state) {
  for (auto _ : state) {
    host::RuntimeOptions o;
    o.extensions.push_back(runtime::ops::web_apis::brisendal_web_apis::ext());
    o.extensions.push_back(runtime::ops::platform::brisendal_platform::init());
    o.extensions.push_back(bench_ext());
    auto rt = host::JsRuntime::create(std::move(o));
    if (!rt.ok()) state.SkipWithError(rt.error().message.c_str());
    benchmark::DoNotOptimize(rt);
  }
}
BENCHMARK(BM_HostRuntimeWithBothExtensions)->Unit(benchmark::kMicrosecond);

std::unique_ptr<host::JsRuntime> bench_runtime() {
  host::RuntimeOptions o;
  o.extensions.push_back(bench_ext());
  return std::move(host::JsRuntime::create(std::move(o))).value();
}

// 100,000 sync op calls from one script; items = calls.
void BM_SyncOpCalls(benchmark::State& state) {
  auto rt = bench_runtime();
  for (auto _ : state) {
    auto r = rt->execute_script(
        "b.js", "{ const f = Brisendal.core.ops.op_bench_sync; let s = 0;"
                " for (let i = 0; i < 100000; i++) s += f(i); s }");
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_SyncOpCalls)->Unit(benchmark::kMillisecond);

// One async op call, its completion and the event loop settling it.
void BM_AsyncOpRoundTrip(benchmark::State& state) {
  auto rt = bench_runtime();
  for (auto _ : state) {
    auto r = rt->execute_script("b.js", "Brisendal.core.ops.op_bench_async(1).then(() => {});");
    auto l = rt->run_event_loop();
    if (!r.ok() || !l.ok()) state.SkipWithError("async op failed");
  }
}
BENCHMARK(BM_AsyncOpRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
