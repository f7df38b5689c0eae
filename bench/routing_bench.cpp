// Manifest reading and routing on a realistic build (60 prerendered pages, 400 assets, function
// routes): the strict manifest reader against a plain JSON parse of the same text, one route
// decision computed afresh, and a router cache hit (both measured inside one coroutine so the
// scheduler's start-up is not counted).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/async/scheduler.hpp"
#include "common/json.hpp"
#include "site/routing.hpp"

namespace {

using site::manifest::Manifest;
using site::manifest::read_manifest;
using site::routing::Router;

std::string build_manifest_text() {
  common::Json prerendered = common::Json::array(), assets = common::Json::array(), fns = common::Json::array();
  // The root plus 60 posts makes 61 prerendered entries.
  prerendered.push_back("/");
  for (int i = 0; i < 60; ++i) prerendered.push_back("/blog/post-" + std::to_string(i) + ".html");
  // Numbered 0 to 399, so the chunk-399 requested in kPaths is the last asset in the list.
  for (int i = 0; i < 400; ++i) assets.push_back("/_app/immutable/chunks/chunk-" + std::to_string(i) + ".js");
  for (int i = 0; i < 20; ++i) {
    fns.push_back({{"path", "/api/fn" + std::to_string(i)}, {"name", "fn" + std::to_string(i)}, {"methods", {"GET"}}});
  }
  common::Json m = {{"version", 2},
                    {"runtime", "brisendal"},
                    {"entrypoint", "server.js"},
                    {"static", "static"},
                    {"routing", {{"prerendered", prerendered}, {"assets", assets}, {"dynamic", {{"api", "/api/*"}}}}},
                    {"routes", {{"include", common::Json::array()}, {"exclude", {"/admin/*"}}}},
                    {"env", {{"prefix", "PUBLIC_"}}},
                    {"features", {{"ssr", true}, {"prerendering", true}, {"polyfill", false}, {"streaming", true},
                                  {"compression", false}}},
                    {"metadata", {{"adapter", "brisendal"}, {"built", 1700000000}}},
                    {"functions", {{"enabled", true}, {"bundle", "functions.js"}, {"routes", fns},
                                   {"metadata", {{"count", 20}, {"buildTime", "now"}}}}}};
  return m.dump(2);
}

// Built on the first call and returned by reference afterwards, so both readers work on the same
// bytes.
const std::string& manifest_text() {
  static const std::string text = build_manifest_text();
  return text;
}

// Covers different kinds of path: the root, a post asked for without its .html suffix, an asset,
// paths under /api/ with and without a listed function, one under the excluded /admin/, and one
// the manifest does not list.
const std::vector<std::string> kPaths = {"/", "/blog/post-42", "/_app/immutable/chunks/chunk-399.js", "/api/users/7",
                                         "/about/team", "/admin/x", "/api/fn19"};

void BM_ReadManifestStrict(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_manifest(manifest_text()));
  // Text size times iterations gives bytes per second, directly comparable with the plain parse
  // below.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * manifest_text().size()));
}
BENCHMARK(BM_ReadManifestStrict);

void BM_ParseJsonBaseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(common::parse_json(manifest_text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * manifest_text().size()));
}
BENCHMARK(BM_ParseJsonBaseline);

void BM_RouteDecisionUncached(benchmark::State& state) {
  // The manifest is read once before the loop, so only the decision is timed.
  const Manifest m = *read_manifest(manifest_text());
  std::size_t i = 0;
  // Cycles through the seven paths, index 7 returning to "/", so the result is an average over the
  // mix.
  for (auto _ : state) benchmark::DoNotOptimize(m.route_decision(kPaths[i++ % kPaths.size()]));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RouteDecisionUncached);

void BM_RouterCacheHit(benchmark::State& state) {
  Router router(*read_manifest(manifest_text()));
  common::async::SingleThreadScheduler s;
  // Routes each path once beforehand, so the timed loop asks only for paths the router has already
  // seen.
  for (const auto& p : kPaths) s.block_on(router.route(p));
  // The coroutine reaches its captures through the lambda object, a temporary that lives until
  // this full statement ends. Since block_on returns only when the coroutine is done, the captures
  // stay valid throughout.
  s.block_on([&]() -> common::async::Task<void> {
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(co_await router.route(kPaths[i++ % kPaths.size()]));
  }());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RouterCacheHit);

}  // namespace

BENCHMARK_MAIN();
