// Cold start of a worker: a fresh WorkerCore, its bundle and one streamed request (head and the
// whole body), from the bundle source (web APIs + bundle.js run every time) and from a startup
// snapshot of the same bundle; for a small bundle and a generated ~1 MB bundle. After the runs it
// prints the median of each path and the bundle/snapshot ratio.
#include <benchmark/benchmark.h>


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "bench/quiet_main.hpp"
#include "common/async/scheduler.hpp"
#include "common/log.hpp"
#include "runtime/isolate/snapshot.hpp"
#include "runtime/isolate/worker_core.hpp"

namespace {

using runtime::worker_core::WorkerCore;

const char* const k_small_bundle = R"(
async function handleRequest(req) {
  const enc = new TextEncoder();
  const path = new URL(req.url).pathname;
  return new Response(new ReadableStream({start(c) {
    c.enqueue(enc.encode('<html><body>' + path));
    c.enqueue(enc.encode('<p>hello</p>'));
    c.enqueue(enc.encode('</body></html>'));
    c.close();
  }}), {status: 200, headers: {'content-type': 'text/html'}});
}
)";

// About 1 MB in the shape of a built server bundle: many small functions (components and
// helpers), route and string tables built at load time, and a handler that renders through them.
std::string large_bundle() {
  std::string out = "const components = [];\nconst strings = {};\n";
  int i = 0;
  while (out.size() < 1'000'000) {
    const std::string n = std::to_string(i);
    out += "function component_" + n + "(props) {\n  const parts = [];\n"
           "  for (const k of Object.keys(props)) parts.push(k + '=' + String(props[k]));\n"
           "  return '<div class=\"c" + n + "\">' + parts.join(' ') + '</div>';\n}\n"
           "components.push(component_" + n + ");\n"
           "strings['route_" + n + "'] = { path: '/r/" + n + "', title: 'Page number " + n +
           "', tags: ['a" + n + "', 'b" + n + "', 'c" + n + "'], weight: " + n + " * 3 };\n";
    ++i;
  }
  out += R"(
const routes = new Map(Object.entries(strings).map(([k, v]) => [v.path, v]));
async function handleRequest(req) {
  const enc = new TextEncoder();
  const path = new URL(req.url).pathname;
  const route = routes.get(path) || { title: 'home', weight: 0 };
  return new Response(new ReadableStream({start(c) {
    c.enqueue(enc.encode('<html><body><h1>' + route.title + '</h1>'));
    for (let k = 0; k < 8; k++) c.enqueue(enc.encode(components[k * 7]({ n: k, w: route.weight })));
    c.enqueue(enc.encode('</body></html>'));
    c.close();
  }}), {status: 200, headers: {'content-type': 'text/html'}});
}
)";
  return out;
}

template <class T>
T run(boost::asio::io_context& io, common::async::Task<T> task) {
  return common::async::block_on_context(io, std::move(task));
}

void run_void(boost::asio::io_context& io, common::async::Task<void> task) {
  common::async::block_on_context(io, std::move(task));
}

runtime::tenant_policy::TenantPolicy policy() {
  runtime::tenant_policy::TenantPolicy p;
  p.tenant_id = "bench";
  return p;
}

// One streamed request on `core`, driven until its body ends; the body size, or an error text.
std::size_t answer(boost::asio::io_context& io, WorkerCore& core, std::string& error) {
  runtime::types::HttpRequest req{"GET", "http://127.0.0.1:3000/r/3", {}, std::nullopt,
                                  std::nullopt};
  auto resp = run(io, core.execute_request_streaming(std::move(req)));
  if (!resp.ok()) {
    error = resp.error().to_string();
    return 0;
  }
  std::size_t bytes = 0;
  for (;;) {
    while (auto c = resp.value().body.try_recv()) bytes += c->size();
    auto drive = run(io, core.drive_once());
    if (!drive.ok()) {
      error = drive.error().to_string();
      return 0;
    }
    auto next = run(io, resp.value().body.recv());
    if (!next) break;
    bytes += next->size();
  }
  return bytes;
}

struct Bundles {
  std::string small = k_small_bundle;
  std::string large = large_bundle();
  runtime::host::SnapshotBlob small_snapshot;
  runtime::host::SnapshotBlob large_snapshot;
  std::string error;

  Bundles() {
    small_snapshot = make(small);
    large_snapshot = make(large);
  }
  runtime::host::SnapshotBlob make(const std::string& code) {
    auto bytes = runtime::snapshot::create_snapshot(code, runtime::snapshot::SnapshotConfig{});
    if (!bytes.ok()) {
      error = bytes.error().message();
      return nullptr;
    }
    return std::make_shared<const runtime::snapshot::SnapshotBytes>(std::move(bytes).value());
  }
};

Bundles& bundles() {
  static Bundles b;
  return b;
}

// range(0): 0 = small bundle, 1 = ~1 MB bundle.
void BM_ColdRequestFromBundle(benchmark::State& state) {
  const std::string& code = state.range(0) ? bundles().large : bundles().small;
  for (auto _ : state) {
    boost::asio::io_context io;
    auto w = WorkerCore::new_with_policy("bench", policy(), &io);
    if (!w.ok()) return state.SkipWithError(w.error().to_string().c_str());
    auto core = std::move(w).value();
    auto loaded = run(io, core->load_bundle(code));
    if (!loaded.ok()) return state.SkipWithError(loaded.error().to_string().c_str());
    std::string error;
    if (answer(io, *core, error) == 0) return state.SkipWithError(error.c_str());
    run_void(io, core->shutdown());
  }
  state.counters["bundle_bytes"] = static_cast<double>(code.size());
}
BENCHMARK(BM_ColdRequestFromBundle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ColdRequestFromSnapshot(benchmark::State& state) {
  const auto& blob = state.range(0) ? bundles().large_snapshot : bundles().small_snapshot;
  if (!blob) return state.SkipWithError(bundles().error.c_str());
  for (auto _ : state) {
    boost::asio::io_context io;
    auto w = WorkerCore::new_from_snapshot("bench", blob, nullptr, policy(), &io);
    if (!w.ok()) return state.SkipWithError(w.error().to_string().c_str());
    auto core = std::move(w).value();
    std::string error;
    if (answer(io, *core, error) == 0) return state.SkipWithError(error.c_str());
    run_void(io, core->shutdown());
  }
  state.counters["snapshot_bytes"] = static_cast<double>(blob->size());
}
BENCHMARK(BM_ColdRequestFromSnapshot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The summary lines: bundle and snapshot medians and their ratio, per bundle size.
void summarise(const bench::MedianReporter& reporter, std::ostream& out) {
  for (const char* arg : {"0", "1"}) {
    auto b = reporter.find(std::string("BM_ColdRequestFromBundle/") + arg);
    auto s = reporter.find(std::string("BM_ColdRequestFromSnapshot/") + arg);
    if (!b || !s || s->real_time <= 0) continue;
    char line[200];
    std::snprintf(line, sizeof line,
                  "%s bundle: from bundle %.2f ms, from snapshot %.2f ms, ratio %.2fx\n",
                  arg[0] == '0' ? "small" : "~1 MB", b->real_time, s->real_time,
                  b->real_time / s->real_time);
    out << line;
  }
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_quietly(argc, argv, [] { (void)bundles(); }, summarise);
}
