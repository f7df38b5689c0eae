// Key-value store rates: point get and put through TenantScopedKvStore (pool + blocking-pool hop),
// one at a time and with many in flight, beside the same statements on one raw sqlite3 connection.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/detached.hpp>

#include "common/async/scheduler.hpp"
#include "common/random.hpp"
#include "platform/kv/tenant_scoped.hpp"

namespace {

using platform::kv::TenantScopedKvStore;
using platform::kv::Value;

// Number of distinct keys, shared by the seeding loop and key(), so that the gets ask for keys
// that were seeded.
constexpr int kKeys = 1000;

struct Fixture {
  std::filesystem::path dir;
  // Kept so that Raw can open its own connection to the database the store uses.
  std::string file;
  std::shared_ptr<platform::kv::local::LocalKvStore> store;
  std::unique_ptr<TenantScopedKvStore> scoped;
  common::async::MultiThreadScheduler* sched = new common::async::MultiThreadScheduler(4);  // lives for the run

  Fixture() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm"
                                                                                : std::filesystem::temp_directory_path();
    dir = base / ("platform-kv-bench-" + common::random::string_from("abcdefghijklmnopqrstuvwxyz", 10));
    std::filesystem::create_directories(dir);
    file = (dir / "kv.db").string();
    auto opened = common::async::block_on(sched->executor(), open(file));
    store = std::move(opened);
    scoped = std::make_unique<TenantScopedKvStore>("bench-tenant", store);
    // Seeds key-0 to key-999 one after another, before a benchmark gets the fixture.
    for (int i = 0; i < kKeys; ++i) {
      common::async::block_on(sched->executor(), put_one(*scoped, i));
    }
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static common::async::Task<std::shared_ptr<platform::kv::local::LocalKvStore>> open(std::string file) {
    // Named, not a braced temporary: GCC 12 destroys braced temporaries of a co_await twice.
    platform::config::PlatformSettings settings;
    auto r = co_await platform::kv::local::LocalKvStore::new_with_settings(file, settings);
    co_return r.ok() ? *r : nullptr;
  }
  // Taking the store by reference works because block_on returns only after the coroutine has
  // finished, while *scoped is still alive.
  static common::async::Task<bool> put_one(const TenantScopedKvStore& s, int i) {
    auto r = co_await s.put("bench", "key-" + std::to_string(i), Value::string("value-" + std::to_string(i)));
    co_return r.ok();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// Wraps a growing counter onto the seeded keys: 999 gives key-999 and 1000 gives key-0 again.
std::string key(int i) { return "key-" + std::to_string(i % kKeys); }

// The same statements on one raw connection, prepared once.
struct Raw {
  // The handles start null because finalising a null statement or closing a null connection does
  // nothing in SQLite.
  sqlite3* db = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* put = nullptr;
  explicit Raw(const std::string& file) {
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database. The fixture
    // must have created the file and the kv_store table first.
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // Waits up to 5000 ms for a lock held by another connection, such as one of the store's,
    // before reporting busy.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_prepare_v2(db,
                       "SELECT value, value_type FROM kv_store WHERE tenant_id = ? AND namespace = ? AND key = ? "
                       "AND (expires_at IS NULL OR expires_at > ?)",
                       -1, &get, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO kv_store (tenant_id, namespace, key, value, value_type, created_at, "
                       "updated_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &put, nullptr);
  }
  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalised
  // statements.
  ~Raw() {
    sqlite3_finalize(get);
    sqlite3_finalize(put);
    sqlite3_close(db);
  }
};

void BM_RawGet(benchmark::State& state) {
  // Opening and preparing happen before the loop, so only bind, step, column access and reset are
  // timed.
  Raw raw(fixture().file);
  int i = 0;
  for (auto _ : state) {
    std::string k = key(i++);
    sqlite3_bind_text(raw.get, 1, "bench-tenant", -1, SQLITE_STATIC);
    sqlite3_bind_text(raw.get, 2, "bench", -1, SQLITE_STATIC);
    // SQLITE_STATIC makes SQLite keep the pointer without copying. k lives to the end of the
    // iteration, past the step and reset, and is bound afresh before the next step.
    sqlite3_bind_text(raw.get, 3, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    // Compared with expires_at. A row whose expires_at is NULL matches whatever this value is.
    sqlite3_bind_int64(raw.get, 4, 1700000000);
    if (sqlite3_step(raw.get) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_blob(raw.get, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(raw.get, 1));
    }
    // Ends the read and makes the statement bindable again; binding to a statement that is still
    // on a row fails with SQLITE_MISUSE.
    sqlite3_reset(raw.get);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawPut(benchmark::State& state) {
  Raw raw(fixture().file);
  int i = 0;
  for (auto _ : state) {
    std::string k = key(i++);
    std::string v = "value-" + k;
    sqlite3_bind_text(raw.put, 1, "bench-tenant", -1, SQLITE_STATIC);
    sqlite3_bind_text(raw.put, 2, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(raw.put, 3, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(raw.put, 4, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    sqlite3_bind_text(raw.put, 5, "string", -1, SQLITE_STATIC);
    sqlite3_bind_int64(raw.put, 6, 1700000000);
    sqlite3_bind_int64(raw.put, 7, 1700000000);
    // A NULL expiry satisfies the IS NULL branch of the get statement, so the row does not expire.
    sqlite3_bind_null(raw.put, 8);
    // No transaction is open, so each step commits on its own and the commit is part of the
    // measured cost.
    sqlite3_step(raw.put);
    sqlite3_reset(raw.put);
  }
  state.SetItemsProcessed(state.iterations());
}

// One operation at a time from one coroutine: the latency of a call, hop included.
common::async::Task<void> sequential(benchmark::State& state, bool write) {
  const TenantScopedKvStore& s = *fixture().scoped;
  int i = 0;
  for (auto _ : state) {
    if (write) {
      auto r = co_await s.put("bench", key(i), Value::string("value-" + key(i)));
      benchmark::DoNotOptimize(r.ok());
    } else {
      auto r = co_await s.get("bench", key(i));
      benchmark::DoNotOptimize(r.ok());
    }
    ++i;
  }
}

void BM_ScopedGet(benchmark::State& state) {
  common::async::block_on(fixture().sched->executor(), sequential(state, false));
  state.SetItemsProcessed(state.iterations());
}

void BM_ScopedPut(benchmark::State& state) {
  common::async::block_on(fixture().sched->executor(), sequential(state, true));
  state.SetItemsProcessed(state.iterations());
}

// Many operations in flight (as under server load): the rate the pool sustains.
struct Batch {
  // Operations of this batch not yet finished; the one that brings it to zero fulfils done.
  std::atomic<int> remaining{0};
  std::promise<void> done;
};

// The shared_ptr is taken by value so that the coroutine frame owns a share. The waiting thread
// may wake and drop its own share while the last operation is still inside set_value.
common::async::Task<void> one_op(std::shared_ptr<Batch> batch, int i, bool write) {
  const TenantScopedKvStore& s = *fixture().scoped;
  if (write) {
    auto r = co_await s.put("bench", key(i), Value::string("value"));
    benchmark::DoNotOptimize(r.ok());
  } else {
    auto r = co_await s.get("bench", key(i));
    benchmark::DoNotOptimize(r.ok());
  }
  // fetch_sub returns the value before the subtraction, so with 64 in flight exactly one operation
  // sees 1, and the promise is set once.
  if (batch->remaining.fetch_sub(1) == 1) batch->done.set_value();
}

void concurrent(benchmark::State& state, bool write) {
  const int in_flight = static_cast<int>(state.range(0));
  int i = 0;
  for (auto _ : state) {
    auto batch = std::make_shared<Batch>();
    // The full count is stored before the first spawn. Counting up while spawning could let an
    // early operation reach zero and set the promise too soon.
    batch->remaining = in_flight;
    auto done = batch->done.get_future();
    for (int k = 0; k < in_flight; ++k) {
      // i advances on this thread alone, so operations get consecutive keys: with 64 in flight the
      // first batch takes 0 to 63, the second 64 to 127.
      boost::asio::co_spawn(fixture().sched->executor(), one_op(batch, i++, write), boost::asio::detached);
    }
    // The next batch starts only when this one is complete, so the number in flight falls towards
    // zero at the end of each iteration.
    done.wait();
  }
  // One iteration is a whole batch: 10 iterations at 64 in flight count as 640 items.
  state.SetItemsProcessed(state.iterations() * in_flight);
}

void BM_ScopedGetConcurrent(benchmark::State& state) { concurrent(state, false); }
void BM_ScopedPutConcurrent(benchmark::State& state) { concurrent(state, true); }

// The raw calls run on the benchmark's own thread and keep the default CPU-time rate, whereas the
// scoped ones use wall time. Time spent blocked therefore counts only in the scoped rates.
BENCHMARK(BM_RawGet);
BENCHMARK(BM_ScopedGet)->UseRealTime();
BENCHMARK(BM_ScopedGetConcurrent)->Arg(64)->UseRealTime();
BENCHMARK(BM_RawPut);
BENCHMARK(BM_ScopedPut)->UseRealTime();
BENCHMARK(BM_ScopedPutConcurrent)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
