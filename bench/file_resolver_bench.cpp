// Static-file cache hits: FileCache::get alone (one and four threads), a whole
// FileSystemResolver::resolve hit from a coroutine (key, lock, metadata copy) one at a time and
// 64 in flight on four threads, beside a bare hash-map lookup and a resolve that reads the disk
// every time (cache disabled).
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/detached.hpp>

#include "common/async/scheduler.hpp"
#include "common/random.hpp"
#include "site/file_resolver/file_system.hpp"

namespace {

using site::file_resolver::FileCacheOptions;
using site::file_resolver::FileSystemResolver;

// Measures how fast static files are resolved, from a plain map lookup up to a read from disk,
// over one shared set of 200 generated files. The fixture writes the files, builds one resolver
// with default options and one that caches nothing, and resolves each path once through the first
// so that later calls find it warm. The benchmarks then cycle through paths() by index modulo
// kFiles, which keeps the mix of sizes the same for all of them.
constexpr int kFiles = 200;

std::string path_of(int i) {
  if (i == 0) return "/index.html";
  return "/_app/immutable/chunks/chunk-" + std::to_string(i) + (i % 3 == 0 ? ".css" : ".js");
}

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<FileSystemResolver> cached;
  std::unique_ptr<FileSystemResolver> uncached;
  common::async::MultiThreadScheduler* sched = new common::async::MultiThreadScheduler(4);  // lives for the run

  Fixture() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm"
                                                                                : std::filesystem::temp_directory_path();
    dir = base / ("file-resolver-bench-" + common::random::string_from("abcdefghijklmnopqrstuvwxyz", 10));
    for (int i = 0; i < kFiles; ++i) {
      // The leading slash has to go, since joining an absolute path with operator/ would discard
      // dir and point at the file system root.
      auto file = dir / path_of(i).substr(1);
      std::filesystem::create_directories(file.parent_path());
      // A 54 KB page and assets of 1 to 20 KB.
      std::ofstream(file, std::ios::binary) << std::string(i == 0 ? 54 * 1024 : 1024 * (1 + i % 20), 'x');
    }
    cached = std::make_unique<FileSystemResolver>(dir);
    FileCacheOptions none;
    // With a limit of zero bytes none of these files fits in the cache, so this resolver goes to
    // disk on each call.
    none.max_entry_bytes = 0;
    uncached = std::make_unique<FileSystemResolver>(dir, none);
    for (int i = 0; i < kFiles; ++i) common::async::block_on(sched->executor(), warm(*cached, path_of(i)));
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Takes the path by value so that the coroutine frame owns it. A failure aborts, because a cold
  // or missing entry would spoil the hit figures.
  static common::async::Task<void> warm(const FileSystemResolver& r, std::string path) {
    auto f = co_await r.resolve(std::move(path), nullptr);
    if (!f.ok()) std::abort();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

const std::vector<std::string>& paths() {
  static const auto* p = [] {
    auto* v = new std::vector<std::string>;
    for (int i = 0; i < kFiles; ++i) v->push_back(path_of(i));
    return v;
  }();
  return *p;
}

// The floor: one lookup in a hash map of shared buffers and a copy of the handle.
void BM_BareMapLookup(benchmark::State& state) {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string, std::shared_ptr<const std::string>>;
    for (const auto& p : paths()) m->emplace(p, std::make_shared<const std::string>(1024, 'x'));
    return m;
  }();
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = map->find(paths()[i++ % kFiles]);
    auto copy = it->second;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}

// Calls the cache directly, so the keys (base, a NUL byte, relative path) are built before timing
// starts. They must equal the resolver's own keys, or the loop would time misses.
void BM_FileCacheGet(benchmark::State& state) {
  const auto& cache = fixture().cached->cache();
  std::vector<std::string> keys;
  for (const auto& p : paths()) {
    auto location = fixture().cached->resolve_path(p, nullptr);
    std::string key = location->base;
    key.push_back('\0');
    key += location->relative;
    keys.push_back(std::move(key));
  }
  // Each thread starts at its own index, so the threads do not all begin on the same key.
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    auto f = cache.get(keys[i++ % kFiles]);
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations());
}

// The timing loop sits inside the coroutine, so the cost of block_on is paid once per run and not
// once per resolve.
common::async::Task<void> sequential(benchmark::State& state, const FileSystemResolver& r) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto f = co_await r.resolve(paths()[i++ % kFiles], nullptr);
    if (!f.ok()) state.SkipWithError("resolve failed");
    benchmark::DoNotOptimize(f);
  }
}

void BM_ResolveHit(benchmark::State& state) {
  common::async::block_on(fixture().sched->executor(), sequential(state, *fixture().cached));
  state.SetItemsProcessed(state.iterations());
}

void BM_ResolveDiskRead(benchmark::State& state) {
  common::async::block_on(fixture().sched->executor(), sequential(state, *fixture().uncached));
  state.SetItemsProcessed(state.iterations());
}

struct Batch {
  std::atomic<int> remaining{0};
  std::promise<void> done;
};

// The coroutine that takes remaining from 1 to 0 fulfils the promise. Holding the batch by
// shared_ptr keeps the promise alive through set_value, even if the waiting thread wakes and drops
// its own reference first.
common::async::Task<void> one_hit(std::shared_ptr<Batch> batch, std::size_t i) {
  auto f = co_await fixture().cached->resolve(paths()[i % kFiles], nullptr);
  benchmark::DoNotOptimize(f);
  if (batch->remaining.fetch_sub(1) == 1) batch->done.set_value();
}

void BM_ResolveHitConcurrent(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    auto batch = std::make_shared<Batch>();
    // Set before the first spawn; otherwise an early finisher could count down from zero and the
    // promise would not be fulfilled.
    batch->remaining = in_flight;
    auto done = batch->done.get_future();
    for (int k = 0; k < in_flight; ++k) {
      boost::asio::co_spawn(fixture().sched->executor(), one_hit(batch, i++), boost::asio::detached);
    }
    done.wait();
  }
  // One iteration is a whole batch, so with an argument of 64 each adds 64 items.
  state.SetItemsProcessed(state.iterations() * in_flight);
}

BENCHMARK(BM_BareMapLookup);
BENCHMARK(BM_FileCacheGet)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ResolveHit)->UseRealTime();
BENCHMARK(BM_ResolveHitConcurrent)->Arg(64)->UseRealTime();
BENCHMARK(BM_ResolveDiskRead)->UseRealTime();

}  // namespace
