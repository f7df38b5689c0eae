// Worker keys, bundle hashing and the generic worker cache with its replacement rules.
#include "runtime/workers/worker_keying.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "common/async/notify.hpp"
#include "common/async/scheduler.hpp"
#include "common/log.hpp"
#include "common/testing/temp_dir.hpp"
#include "runtime/tests/limits_test_util.hpp"
#include "common/random.hpp"

namespace {

namespace fs = std::filesystem;
using common::async::SingleThreadScheduler;
using common::async::Task;
using runtime::types::RuntimeError;
using runtime::types::RuntimeErrorKind;
using runtime::worker_keying::WorkerCache;
using runtime::worker_keying::WorkerKey;

// Expected digest for an input of zero bytes, compared below with both the file hash and the
// in-memory hash. Its first eight characters reappear in the snapshot key's display text.
constexpr const char* k_empty_sha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using common::testing::TempDir;

// Builds a key from ready-made parts without hashing anything, so the hash can be any text, such
// as "aaaa". The default version is the one the HashesAndKeys test expects from keys built out of
// bundles; pass another to get a version mismatch.
WorkerKey key_of(std::string tenant, std::string hash, std::string version = "0.1.0-dev") {
  return WorkerKey{std::move(tenant), std::move(hash), std::move(version)};
}

TEST(WorkerKeying, HashesAndKeys) {
  TempDir dir;
  SingleThreadScheduler sched;
  const auto empty = dir.write("empty.js", "");
  const auto a = dir.write("a.js", "export function handleRequest() {}");
  const auto b = dir.write("sub-b.js", "export function handleRequest() {}");

  auto empty_hash = limits_test::run(sched, runtime::worker_keying::compute_bundle_hash(empty));
  ASSERT_TRUE(empty_hash.ok());
  EXPECT_EQ(empty_hash.value(), k_empty_sha256);
  EXPECT_EQ(runtime::worker_keying::compute_data_hash(""), k_empty_sha256);

  // Only content counts: the same bytes at another path give the same key.
  auto key_a = limits_test::run(sched, WorkerKey::from_bundle_path("t1", a));
  auto key_b = limits_test::run(sched, WorkerKey::from_bundle_path("t1", b));
  ASSERT_TRUE(key_a.ok() && key_b.ok());
  EXPECT_EQ(key_a.value(), key_b.value());
  EXPECT_EQ(key_a.value().runtime_version, "0.1.0-dev");
  EXPECT_EQ(key_a.value(), WorkerKey::from_bundle_data("t1", "export function handleRequest() {}"));
  // SHA-256 gives 32 bytes, written as two hex digits each, hence 64 characters. The cache tests
  // below use made-up hashes of the same length.
  EXPECT_EQ(key_a.value().bundle_hash.size(), 64u);

  // The display text joins tenant, shortened hash and version with colons. Only the first eight of
  // the 64 hash characters are shown, so two different keys can display alike.
  auto snapshot = WorkerKey::from_snapshot_data("t1", "");
  EXPECT_EQ(snapshot.display(), "t1:e3b0c442:0.1.0-dev");

  // A file that cannot be read comes back as an error result of kind Io, not as an exception.
  auto missing =
      limits_test::run(sched, WorkerKey::from_bundle_path("t1", dir.file("missing.js")));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), RuntimeErrorKind::Io);
  // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
  // The rest of the message is left open.
  EXPECT_EQ(missing.error().to_string().rfind("IO error: ", 0), 0u) << missing.error().to_string();
}

// A false answer from bundle_changed does not mean the keys are equal: tenant and version may
// still differ. Key equality does take the version into account, as the last expectation shows.
TEST(WorkerKeying, BundleChangedComparesOnlyTheHash) {
  struct Case {
    WorkerKey a, b;
    bool changed;
  };
  const Case cases[] = {
      {key_of("t1", "aaaa"), key_of("t2", "aaaa"), false},
      {key_of("t1", "aaaa"), key_of("t1", "aaaa", "0.0.9"), false},
      {key_of("t1", "aaaa"), key_of("t1", "bbbb"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.bundle_changed(c.b), c.changed) << c.b.display();
  EXPECT_NE(key_of("t1", "aaaa"), key_of("t1", "aaaa", "0.0.9"));
}

TEST(WorkerCache, RemoveKeepsAnotherCurrentKey) {
  WorkerCache<int> cache;
  const auto old_key = key_of("t", std::string(64, '1'));
  const auto new_key = key_of("t", std::string(64, '2'));
  cache.insert(old_key, std::make_shared<int>(1));
  // A plain insert under a second key moves the tenant's current key to it but leaves the first
  // entry in place, which is why old_key can still be removed by itself below.
  cache.insert(new_key, std::make_shared<int>(2));
  ASSERT_EQ(*cache.get_by_tenant("t"), 2);

  // Removing a key that is not the tenant's current key removes only its worker entry.
  EXPECT_EQ(*cache.remove(old_key), 1);
  EXPECT_EQ(cache.get(old_key), nullptr);
  EXPECT_EQ(*cache.get_by_tenant("t"), 2);
  // An absent key: none, nothing changes.
  EXPECT_EQ(cache.remove(old_key), nullptr);
  EXPECT_EQ(cache.get_by_tenant("unknown"), nullptr);

  // Removing only while the entry still holds the handle the caller saw.
  auto current = cache.get(new_key);
  // The new pointer also holds 2 but is a different object. The refusal shows that handles are
  // compared by identity, not by the value they point to.
  EXPECT_FALSE(cache.remove_if_same(new_key, std::make_shared<int>(2)));
  EXPECT_TRUE(cache.remove_if_same(new_key, current));
  // new_key was the tenant's current key, so removing its entry clears the tenant lookup as well.
  EXPECT_EQ(cache.get_by_tenant("t"), nullptr);
  EXPECT_FALSE(cache.tenant_key("t").has_value());
}

TEST(WorkerCache, GetOrInsertReusesOrReplaces) {
  struct Case {
    const char* name;
    WorkerKey second;
    bool reused;
    const char* log_line;  // expected replacement line, or empty
  };
  const auto first = key_of("t", std::string(64, 'a'));
  const Case cases[] = {
      {"same key", first, true, "Reusing existing worker for key: t:aaaaaaaa:0.1.0-dev"},
      {"bundle changed", key_of("t", std::string(64, 'b')), false,
       "Bundle changed for tenant t: aaaaaaaa -> bbbbbbbb"},
      {"version changed", key_of("t", std::string(64, 'a'), "0.2.0-dev"), false,
       "Runtime version mismatch for tenant t: 0.1.0-dev -> 0.2.0-dev"},
      {"other tenant", key_of("u", std::string(64, 'a')), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SingleThreadScheduler sched;
    WorkerCache<int> cache;
    int created = 0;
    // Returns a factory for a worker holding v. Both factories share one counter by reference, so
    // the test can tell whether the second call ran its factory.
    auto create = [&](int v) {
      return [&created, v]() -> Task<common::Result<std::shared_ptr<int>, RuntimeError>> {
        ++created;
        co_return std::make_shared<int>(v);
      };
    };
    auto h1 = limits_test::run(sched, cache.get_or_insert_with(first, create(1)));
    ASSERT_TRUE(h1.ok());
    // Capturing starts after the first call, whose own creation line would otherwise break the
    // check that a reused worker logs none.
    common::log::CaptureGuard capture;
    auto h2 = limits_test::run(sched, cache.get_or_insert_with(c.second, create(2)));
    ASSERT_TRUE(h2.ok());
    EXPECT_EQ(h2.value() == h1.value(), c.reused);
    EXPECT_EQ(created, c.reused ? 1 : 2);
    if (*c.log_line) {
      EXPECT_TRUE(capture.sink().contains(c.log_line));
    }
    EXPECT_EQ(capture.sink().contains("Creating new worker for key: "), !c.reused);
    // The first entry goes only when the same tenant arrives with a different key. Tenant "u" has
    // the same hash as "t" but gets its own worker, and the one of "t" stays.
    const bool replaced = !c.reused && c.second.tenant_id == first.tenant_id;
    EXPECT_EQ(cache.get(first) != nullptr, !replaced);
    EXPECT_EQ(cache.get(c.second), h2.value());
    EXPECT_EQ(cache.get_by_tenant(c.second.tenant_id), h2.value());
  }
}

TEST(WorkerCache, FailedCreationLeavesTheOldWorkerRemoved) {
  SingleThreadScheduler sched;
  WorkerCache<int> cache;
  const auto old_key = key_of("t", std::string(64, 'a'));
  cache.insert(old_key, std::make_shared<int>(1));
  // Replacement is not rolled back. When the factory for the new bundle fails, the tenant is left
  // with neither the old worker nor a new one.
  auto result = limits_test::run(sched, cache.get_or_insert_with(
      key_of("t", std::string(64, 'b')),
      []() -> Task<common::Result<std::shared_ptr<int>, RuntimeError>> {
        co_return common::Err(RuntimeError::invalid_bundle());
      }));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), RuntimeErrorKind::InvalidBundle);
  EXPECT_EQ(cache.get(old_key), nullptr);
  EXPECT_EQ(cache.get_by_tenant("t"), nullptr);
}

TEST(WorkerCache, ConcurrentMissesBothCreateAndTheLaterInsertionWins) {
  SingleThreadScheduler sched;
  auto ex = sched.executor();
  const auto key_a = key_of("t", std::string(64, 'a'));
  const auto key_b = key_of("t", std::string(64, 'b'));
  struct Call {
    // Each call waits at its own gate, so the test decides which creation finishes first.
    std::shared_ptr<common::async::Notify> gate = std::make_shared<common::async::Notify>();
    bool started = false;
    std::shared_ptr<int> handle;
  };
  // Same key twice, then two bundles of one tenant.
  for (const auto& [first_key, second_key] : {std::pair{key_a, key_a}, std::pair{key_a, key_b}}) {
    // A fresh cache for each pair, so that an entry left by the first pair cannot turn a miss into
    // a hit.
    WorkerCache<int> cache;
    Call calls[2];
    const WorkerKey keys[2] = {first_key, second_key};
    // The coroutines refer to cache, keys and calls by reference, so both must finish within this
    // pass of the outer loop. The index is copied because it changes before they run.
    for (int i = 0; i < 2; ++i) {
      boost::asio::co_spawn(
          ex,
          [&, i]() -> Task<void> {
            auto r = co_await cache.get_or_insert_with(
                keys[i], [&, i]() -> Task<common::Result<std::shared_ptr<int>, RuntimeError>> {
                  calls[i].started = true;
                  co_await calls[i].gate->notified();
                  co_return std::make_shared<int>(i);
                });
            calls[i].handle = r.value();
          },
          boost::asio::detached);
    }
    sched.poll();
    ASSERT_TRUE(calls[0].started && calls[1].started);  // both missed; no lock held meanwhile
    // Opening gate 0 and polling before touching gate 1 fixes the insertion order: call 0 inserts
    // first, call 1 last.
    calls[0].gate->notify_one();
    sched.poll();
    calls[1].gate->notify_one();
    sched.poll();
    ASSERT_TRUE(calls[0].handle && calls[1].handle);
    EXPECT_NE(calls[0].handle, calls[1].handle);
    // With the same key twice, the second insertion overwrites the first. Call 0 still owns a
    // working handle, but the cache no longer hands it out.
    EXPECT_EQ(cache.get(second_key), calls[1].handle);
    EXPECT_EQ(cache.tenant_key("t"), second_key);
    EXPECT_EQ(cache.get_by_tenant("t"), calls[1].handle);
    // The displaced entry of another key stays findable under its exact key.
    if (first_key != second_key) {
      // Both calls looked up the tenant while the cache was empty, so neither found an old entry
      // to replace. Compare the sequential case above, where a changed bundle removes the earlier
      // entry.
      EXPECT_EQ(cache.get(first_key), calls[0].handle);
    }
  }
}

}  // namespace
