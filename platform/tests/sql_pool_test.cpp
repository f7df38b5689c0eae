/*
 * Exercises the SQLite layer from the bottom up: connection URLs, then single connections with
 * their prepared statements, then the pool that lends connections out. Tests that open a database
 * do so in a temporary directory of their own, so they share no data. An acquired connection goes
 * back to its pool when the variable holding it leaves scope, which is why several tests use bare
 * blocks to time the return. The coroutine form, run, borrows a connection for one callable and is
 * driven by run_task or by a local io_context, whose run() returns once the spawned coroutines
 * have ended.
 */
#include "platform/sql/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "platform/tests/test_support.hpp"

namespace platform::sql {
namespace {

using platform::testing::run_task;
using platform::testing::TempDir;

// The minimum is 2 but never more than the maximum, so a pool of 1 keeps 1 and a pool of 0 asks
// for 0 of both. Tests that need another minimum override it afterwards.
PoolOptions small_pool(std::uint32_t max, std::chrono::milliseconds timeout) {
  PoolOptions o;
  o.max_connections = max;
  o.min_connections = std::min<std::uint32_t>(2, max);
  o.acquire_timeout = timeout;
  return o;
}

TEST(SqlUrl, ParsesPathAndMode) {
  struct Case {
    std::string url;
    bool ok;
    std::string path;
    bool read_write;
    bool create;
  };
  // The fourth row has two question marks: only the last one starts the query, so "/tmp/q?x/a.db"
  // stays whole as the path. An unknown mode and a foreign scheme are errors, not defaults.
  const std::vector<Case> cases = {
      {"sqlite:/tmp/a.db?mode=rwc", true, "/tmp/a.db", true, true},
      {"sqlite:rel/a.db?mode=rw", true, "rel/a.db", true, false},
      {"sqlite:/tmp/a.db?mode=ro", true, "/tmp/a.db", false, false},
      {"sqlite:/tmp/q?x/a.db?mode=rwc", true, "/tmp/q?x/a.db", true, true},
      {"sqlite:/tmp/a.db?mode=zz", false, "", false, false},
      {"postgres://x", false, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = ConnectionUrl::parse(c.url);
    ASSERT_EQ(r.ok(), c.ok);
    // A refused URL has no value behind the result, so the fields must not be read.
    if (!c.ok) continue;
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->options.read_write, c.read_write);
    EXPECT_EQ(r->options.create, c.create);
  }
}

TEST(SqlConnection, EmptyValuesBindAsEmptyNotNull) {
  TempDir dir;
  auto conn = Connection::open(dir.file("a.db"), ConnectionOptions{});
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  Connection& c = **conn;
  ASSERT_TRUE(c.exec("CREATE TABLE t (b BLOB NOT NULL, s TEXT NOT NULL)").ok());
  {
    // The block ends the INSERT statement's life before the SELECT is prepared on the same
    // connection.
    auto st = c.prepare("INSERT INTO t (b, s) VALUES (?, ?)");
    ASSERT_TRUE(st.ok());
    // A default string_view has a null data pointer, and SQLite binds a null pointer as NULL. The
    // NOT NULL columns would then refuse the row, so the binding has to keep empty and null apart.
    st->bind_blob(1, "").bind_text(2, std::string_view());
    auto done = st->execute();
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    EXPECT_EQ(*done, 1);
  }
  auto st = c.prepare("SELECT typeof(b), length(b), typeof(s) FROM t");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->step());
  // typeof would give "null" for a lost value, and length would be NULL rather than 0.
  EXPECT_EQ(st->column_text(0), "blob");
  EXPECT_EQ(st->column_int64(1), 0);
  EXPECT_EQ(st->column_text(2), "text");
}

TEST(SqlConnection, ErrorsCarrySqliteMessage) {
  TempDir dir;
  auto conn = Connection::open(dir.file("a.db"), ConnectionOptions{});
  ASSERT_TRUE(conn.ok());
  // SQLite compiles the text during prepare, so the misspelt keyword fails here and not at the
  // first step.
  auto bad = (*conn)->prepare("SELEKT 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), error::PlatformErrorKind::Database);
  EXPECT_NE(bad.error().to_string().find("syntax error"), std::string::npos);
  // Code 1 is SQLite's generic SQLITE_ERROR. The debug text carries it, while to_string is checked
  // for the readable message.
  EXPECT_NE(bad.error().debug().find("SqlError { code: 1"), std::string::npos);

  // A directory is no database file.
  auto dir_conn = Connection::open(dir.path().string(), ConnectionOptions{});
  EXPECT_FALSE(dir_conn.ok());
}

TEST(SqlPool, ExhaustionTimesOutWithDatabaseError) {
  TempDir dir;
  auto pool = Pool::open("sqlite:" + dir.file("a.db") + "?mode=rwc", small_pool(1, std::chrono::milliseconds(50)));
  ASSERT_TRUE(pool.ok()) << pool.error().to_string();
  // This variable keeps the only connection until the test ends, so both later requests have to
  // run into the 50 ms limit.
  auto held = (*pool)->acquire();
  ASSERT_TRUE(held.ok());
  auto second = (*pool)->acquire();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), error::PlatformErrorKind::Database);
  EXPECT_EQ(second.error().to_string(), "Database error: pool timed out while waiting for an open connection");

  // The async form reports the same and never throws.
  auto async_r = run_task((*pool)->run([](Connection&) -> error::PlatformResult<int> { return 1; }));
  // A value of 1 here would mean the callable had been given a connection although none was free.
  ASSERT_FALSE(async_r.ok());
  EXPECT_EQ(async_r.error().kind(), error::PlatformErrorKind::Database);
}

// One connection, held by a statement that runs until released: a second caller fails with the
// pool's time-out while the first still holds it, instead of waiting for the first to end.
TEST(SqlPool, TimeoutCoversTheWaitForAConnection) {
  TempDir dir;
  auto pool = Pool::open("sqlite:" + dir.file("a.db") + "?mode=rwc", small_pool(1, std::chrono::milliseconds(100)));
  ASSERT_TRUE(pool.ok()) << pool.error().to_string();
  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_done{false};
  std::optional<error::PlatformResult<int>> second;
  // Starts as true so that the last check also fails if the second coroutine never gets as far as
  // setting it.
  bool first_done_when_second_ended = true;
  boost::asio::io_context io;
  // The coroutine reads its captures through the lambda object, so the lambda is a named local
  // that outlives io.run(). A temporary lambda would leave the captured references dangling.
  auto first = [&]() -> common::async::Task<void> {
    co_await (*pool)->run([&](Connection&) -> error::PlatformResult<int> {
      held.set_value();
      // Released once the second caller has its answer (or after 10 s, should it never get one).
      released.wait_for(std::chrono::seconds(10));
      return 1;
    });
    first_done = true;
  };
  auto then_second = [&]() -> common::async::Task<void> {
    // The wait goes to a blocking thread because io has a single thread, which the first coroutine
    // also needs in order to make progress.
    co_await common::async::spawn_blocking([&] { held.get_future().wait(); });
    second = co_await (*pool)->run([](Connection&) -> error::PlatformResult<int> { return 2; });
    // Read before release is set: at this point the first callable can have ended only through its
    // own 10 s limit.
    first_done_when_second_ended = first_done;
    release.set_value();
  };
  boost::asio::co_spawn(io, first(), boost::asio::detached);
  boost::asio::co_spawn(io, then_second(), boost::asio::detached);
  io.run();
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->error().to_string(), "Database error: pool timed out while waiting for an open connection");
  EXPECT_FALSE(first_done_when_second_ended);
}

TEST(SqlPool, ZeroConnectionsRefusedAndUnopenableFileFails) {
  TempDir dir;
  auto zero = Pool::open("sqlite:" + dir.file("a.db") + "?mode=rwc", small_pool(0, std::chrono::milliseconds(50)));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().kind(), error::PlatformErrorKind::Configuration);
  // SQLite creates a missing file under mode=rwc but not a missing directory. The failure has to
  // come from opening the pool, not from the first acquire.
  auto missing = Pool::open("sqlite:" + dir.file("nope/a.db") + "?mode=rwc", small_pool(2, std::chrono::milliseconds(50)));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), error::PlatformErrorKind::Database);
}

// A connection-private temporary table tells connections apart.
bool has_marker(Connection& c) {
  // The count query yields one row even when the table is absent, so the value decides. A failed
  // prepare also reads as "no marker".
  auto st = c.prepare("SELECT count(*) FROM sqlite_temp_master WHERE name = 'marker'");
  return st.ok() && *st->step() && st->column_int64(0) == 1;
}

TEST(SqlPool, LifetimeAndIdleLimitsWithManualClock) {
  TempDir dir;
  auto clock = std::make_shared<common::async::ManualClock>();
  PoolOptions o = small_pool(3, std::chrono::milliseconds(200));
  // Overrides the minimum of 2 from small_pool, so that a second connection counts as surplus in
  // the idle checks below.
  o.min_connections = 1;
  o.max_lifetime = std::chrono::milliseconds(1000);
  o.idle_timeout = std::chrono::milliseconds(500);
  o.clock = clock;
  auto pool = Pool::open("sqlite:" + dir.file("a.db") + "?mode=rwc", o);
  ASSERT_TRUE(pool.ok());
  {
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((**c).exec("CREATE TEMP TABLE marker (x)").ok());
  }
  {
    auto c = (*pool)->acquire();  // the same connection is reused while young
    EXPECT_TRUE(has_marker(**c));
  }
  // Brings the age to exactly the 1000 ms lifetime, which already counts as too old.
  clock->advance(std::chrono::milliseconds(1000));
  {
    auto c = (*pool)->acquire();  // too old: replaced by a new connection
    EXPECT_FALSE(has_marker(**c));
    ASSERT_TRUE((**c).exec("CREATE TEMP TABLE marker (x)").ok());
  }
  EXPECT_EQ((*pool)->size(), 1u);
  // Idle beyond the idle limit, but it is the minimum: kept.
  clock->advance(std::chrono::milliseconds(600));
  {
    // The connection is 600 ms old, past the idle limit of 500 but below the lifetime of 1000, so
    // only the minimum decides that it stays.
    auto c = (*pool)->acquire();
    EXPECT_TRUE(has_marker(**c));
    auto extra = (*pool)->acquire();  // a second connection above the minimum
    ASSERT_TRUE(extra.ok());
    ASSERT_TRUE((**extra).exec("CREATE TEMP TABLE marker (x)").ok());
  }
  EXPECT_EQ((*pool)->size(), 2u);
  // The first connection is now 1200 ms old, past its lifetime, and the extra one has been idle
  // for 600 ms. Only the resulting size is checked, not which of them is left.
  clock->advance(std::chrono::milliseconds(600));
  {
    auto c = (*pool)->acquire();  // the idle one above the minimum is closed on the way
    ASSERT_TRUE(c.ok());
  }
  EXPECT_EQ((*pool)->size(), 1u);
}

// Hundreds of statements at once wait for a connection without a thread each: the blocking
// pool's busy threads grow by about the pool's connections, and every statement runs.
TEST(SqlPool, WaitersHoldNoThreads) {
  TempDir dir;
  // The time-out has to cover the whole queue: 300 statements of at least 1 ms over two
  // connections take 150 ms or more.
  auto pool = Pool::open("sqlite:" + dir.file("a.db") + "?mode=rwc", small_pool(2, std::chrono::milliseconds(5000)));
  ASSERT_TRUE(pool.ok()) << pool.error().to_string();
  auto& threads = common::async::blocking_pool();
  // The blocking pool is shared with other users, so threads already busy are measured first and
  // allowed for in the final bound.
  const std::size_t busy_before = threads.thread_count() - threads.idle_count();
  std::atomic<std::size_t> peak_busy{0};
  std::atomic<int> done{0};
  boost::asio::io_context io;
  auto one = [&]() -> common::async::Task<void> {
    auto r = co_await (*pool)->run([&](Connection&) -> error::PlatformResult<int> {
      const std::size_t busy = threads.thread_count() - threads.idle_count();
      // Raises the peak without a lock. A failed exchange reloads seen, and the loop ends once
      // this thread has stored its count or another has stored one at least as high.
      for (std::size_t seen = peak_busy.load(); busy > seen && !peak_busy.compare_exchange_weak(seen, busy);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 1;
    });
    if (r.ok()) ++done;
  };
  for (int i = 0; i < 300; ++i) boost::asio::co_spawn(io, one(), boost::asio::detached);
  io.run();
  EXPECT_EQ(done.load(), 300);
  // Two statements, plus threads of finished ones that have not yet gone idle (300 without a bound).
  EXPECT_LE(peak_busy.load(), busy_before + 4);
}

TEST(SqlPool, TwoPoolsManyThreadsNoBusyErrors) {
  TempDir dir;
  std::string url = "sqlite:" + dir.file("shared.db") + "?mode=rwc";
  auto a = Pool::open(url, small_pool(4, std::chrono::milliseconds(5000)));
  // A second pool on the same file makes connections compete for SQLite's write lock across pools,
  // where no single pool can queue them.
  auto b = Pool::open(url, small_pool(4, std::chrono::milliseconds(5000)));
  ASSERT_TRUE(a.ok() && b.ok());
  {
    auto c = (*a)->acquire();
    ASSERT_TRUE((**c).exec("CREATE TABLE IF NOT EXISTS w (t INTEGER, i INTEGER)").ok());
  }
  constexpr int kThreads = 8;
  constexpr int kWrites = 500;
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex mu;
  std::vector<std::thread> threads;
  // Sixteen threads, eight for each pool of four connections, so threads wait for a connection and
  // connections wait for the file at the same time.
  for (int t = 0; t < 2 * kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::shared_ptr<Pool> pool = t % 2 == 0 ? *a : *b;
      for (int i = 0; i < kWrites; ++i) {
        auto c = pool->acquire();
        // The lambda runs at once and only if a connection was acquired; otherwise the other arm
        // passes on the acquire error. Both arms need the same result type, which is why it is
        // spelled out.
        error::PlatformResult<std::int64_t> r = c.ok() ? [&]() -> error::PlatformResult<std::int64_t> {
          auto st = (**c).prepare("INSERT INTO w (t, i) VALUES (?, ?)");
          if (!st.ok()) return common::Err(std::move(st).error());
          st->bind_int64(1, t).bind_int64(2, i);
          return st->execute();
        }()
                                                       : error::PlatformResult<std::int64_t>(common::Err(c.error()));
        if (!r.ok()) {
          // fetch_add returns 0 to exactly one thread, so the message kept is that of the first
          // counted failure.
          if (failures.fetch_add(1) == 0) {
            std::lock_guard lock(mu);
            first_failure = r.error().to_string();
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  auto c = (*b)->acquire();
  auto st = (**c).prepare("SELECT count(*) FROM w");
  ASSERT_TRUE(*st->step());
  // 16 threads times 500 rows is 8000. They are counted through the second pool, although half
  // were written through the first.
  EXPECT_EQ(st->column_int64(0), 2 * kThreads * kWrites);
}

}  // namespace
}  // namespace platform::sql
