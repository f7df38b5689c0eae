// Document database rates on a 10,000-document collection: find_one by "_id" and by a field,
// and insert_one, each awaited one at a time from a coroutine.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/async/scheduler.hpp"
#include "common/random.hpp"
#include "platform/database/tenant_scoped.hpp"

namespace {

using common::Json;
using platform::database::TenantScopedDatabase;

// Seeded ids and emails run from 0 to kDocs - 1, and find_loop reduces its index modulo the same
// constant, so both must change together.
constexpr int kDocs = 10000;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<TenantScopedDatabase> db;
  common::async::MultiThreadScheduler* sched = new common::async::MultiThreadScheduler(2);  // lives for the run

  Fixture() {
    std::error_code ec;
    // The error_code overload returns false instead of throwing when /dev/shm is absent, which
    // selects the temporary directory. On Linux /dev/shm is normally backed by memory, so disk
    // speed weighs less on the figures.
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm"
                                                                                : std::filesystem::temp_directory_path();
    dir = base / ("platform-docdb-bench-" + common::random::string_from("abcdefghijklmnopqrstuvwxyz", 10));
    std::filesystem::create_directories(dir);
    // sched has a default member initialiser, so it already exists when the constructor body needs
    // its executor.
    db = common::async::block_on(sched->executor(), setup((dir / "docs.db").string()));
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static common::async::Task<std::shared_ptr<TenantScopedDatabase>> setup(std::string file) {
    // Named, not a braced temporary: GCC 12 destroys braced temporaries of a co_await twice.
    platform::config::PlatformSettings settings;
    auto local = co_await platform::database::local::LocalDatabase::new_with_settings(file, settings);
    if (!local.ok()) co_return nullptr;
    auto db = std::make_shared<TenantScopedDatabase>(*local, "bench-tenant", std::nullopt);
    for (int i = 0; i < kDocs; ++i) {
      Json doc = Json::object();
      doc["_id"] = "doc-" + std::to_string(i);
      doc["email"] = "user" + std::to_string(i) + "@example.com";
      doc["age"] = i % 90;
      (void)co_await db->insert_one("users", std::move(doc));
    }
    co_return db;
  }
};

// The first call builds and seeds the database, and later calls reuse it. Each benchmark calls
// this in the argument list of block_on, so seeding stays outside the timed loop.
Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

common::async::Task<void> find_loop(benchmark::State& state, bool by_id) {
  int i = 0;
  for (auto _ : state) {
    Json filter = Json::object();
    if (by_id) {
      // 7919 shares no factor with 10000, so the first 10000 iterations visit each document once
      // in scattered order: i = 1 gives doc-7919 and i = 2 gives 15838 % 10000, doc-5838.
      filter["_id"] = "doc-" + std::to_string((i * 7919) % kDocs);
    } else {
      filter["email"] = "user" + std::to_string((i * 7919) % kDocs) + "@example.com";
    }
    auto r = co_await fixture().db->find_one("users", std::move(filter));
    benchmark::DoNotOptimize(r.ok());
    ++i;
  }
}

common::async::Task<void> insert_loop(benchmark::State& state) {
  for (auto _ : state) {
    Json doc = Json::object();
    // No "_id" is given here, unlike in the seeded documents.
    doc["email"] = "new@example.com";
    doc["age"] = 1;
    auto r = co_await fixture().db->insert_one("users", std::move(doc));
    benchmark::DoNotOptimize(r.ok());
  }
}

void BM_FindOneById(benchmark::State& state) {
  common::async::block_on(fixture().sched->executor(), find_loop(state, true));
  state.SetItemsProcessed(state.iterations());
}

void BM_FindOneByField(benchmark::State& state) {
  common::async::block_on(fixture().sched->executor(), find_loop(state, false));
  state.SetItemsProcessed(state.iterations());
}

void BM_InsertOne(benchmark::State& state) {
  common::async::block_on(fixture().sched->executor(), insert_loop(state));
  state.SetItemsProcessed(state.iterations());
}

// The benchmark's thread waits in block_on while the scheduler does the work, so rates are taken
// from wall time, not from that thread's CPU time.
BENCHMARK(BM_FindOneById)->UseRealTime();
BENCHMARK(BM_FindOneByField)->UseRealTime();
// Inserts go into the same "users" collection as the lookups. Registered last, this runs after
// them by default, so they see only the seeded documents.
BENCHMARK(BM_InsertOne)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
