// Platform ops end to end in a worker with platform services over the in-memory fake: what
// reaches the store (tenant id, ttl, JSON kinds, bytes, chunk sizes), what comes back (BigInt
// beyond 2^53, error prefixes), independent pending calls, the environment bindings, uploads
// that never finish, and a worker without services.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/async/scheduler.hpp"
#include "common/json.hpp"
#include "runtime/isolate/worker_core.hpp"
#include "runtime/ops/platform/stream_upload.hpp"
#include "runtime/ops/platform/waiting_calls.hpp"
#include "runtime/testing/fake_platform_services.hpp"

namespace {

using common::Json;
using runtime::testing::FakePlatformServices;
using runtime::worker_core::WorkerCore;

// Runs JavaScript in real workers and compares what the script sees with what the in-memory fake
// recorded. A Worker owns an io_context and a WorkerCore made on it; its run() wraps a body in an
// async function, drives the event loop and reads the outcome back as text, while start() with
// tick_until() serves tests that must look at calls still pending. The fake is shared by pointer,
// so it outlives the worker and can be inspected afterwards through its stored values and its call
// log. Tests script the fake with held calls, injected failures and size limits before the
// JavaScript that meets them runs.
template <class T>
T block(boost::asio::io_context& io, common::async::Task<T> task) {
  return common::async::block_on_context(io, std::move(task));
}

// Counterpart of block() for tasks without a result, driven on the same io_context as the worker,
// as the shutdown in Worker::drop() needs.
void block_void(boost::asio::io_context& io, common::async::Task<void> task) {
  common::async::block_on_context(io, std::move(task));
}

// One worker made the way tenant workers are, on this thread's io_context.
struct Worker {
  // Declared before core, so it is destroyed after it: the core is built with a pointer to this
  // context.
  boost::asio::io_context io;
  std::unique_ptr<WorkerCore> core;

  // A null `fake` selects the constructor without services, which gives a worker that has no
  // platform object. On failure the expectation is recorded and core stays null, because a gtest
  // ASSERT cannot be used in a constructor.
  explicit Worker(std::shared_ptr<FakePlatformServices> fake, const std::string& tenant = "t1") {
    runtime::tenant_policy::TenantPolicy policy;
    policy.tenant_id = tenant;
    auto w = fake ? WorkerCore::new_with_services_and_policy(tenant, fake, policy, &io)
                  : WorkerCore::new_with_policy(tenant, policy, &io);
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().to_string());
    if (w.ok()) core = std::move(w).value();
  }
  ~Worker() { drop(); }
  // Shuts the core down on its own context before destroying it. The null check makes a second
  // call do nothing, so a test may drop the worker early and still let the destructor run. The
  // io_context survives the drop and can be run further.
  void drop() {
    if (!core) return;
    block_void(io, core->shutdown());
    core.reset();
  }
  runtime::host::JsRuntime& rt() { return core->runtime(); }

  // Starts `body` as the body of an async function; its outcome lands in globalThis.__out as
  // String(result), or "<Class>: <message>" (plus " code=<code>" when set) when it rejects.
  void start(const std::string& body) {
    // Resetting __out first makes "undefined" mean that the body has not settled, so a previous
    // run's outcome cannot be mistaken for this one. A body that returns undefined reads the same,
    // which is why several tests return a marker such as 'stored'.
    const std::string script =
        "globalThis.__out = undefined;\n(async () => {\n" + body +
        "\n})().then((v) => { globalThis.__out = String(v); }, (e) => { globalThis.__out = "
        "(e && e.constructor ? e.constructor.name : typeof e) + ': ' + (e && e.message) + "
        "(e && e.code !== undefined ? ' code=' + e.code : ''); });";
    auto r = rt().execute_script("test.js", script);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  }
  // A failing expression comes back as text instead of failing here, so the comparison in the
  // calling test shows the message.
  std::string eval(const std::string& expr) {
    auto r = rt().execute_script_string("eval.js", "String(" + expr + ")");
    return r.ok() ? r.value() : "EVAL ERROR " + r.error().message;
  }
  std::string outcome() { return eval("globalThis.__out"); }
  // Runs `body` and the event loop until no op is pending; returns the outcome.
  std::string run(const std::string& body) {
    start(body);
    auto r = rt().run_event_loop();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return outcome();
  }
  // Ticks the event loop (without waiting) until `expr` is true; false if it never becomes so
  // while ready work remains.
  bool tick_until(const std::string& expr) {
    // The condition is evaluated before each poll, so one that already holds costs no tick. The
    // bound of 10000 polls turns a condition that is never met into false instead of a hang.
    for (int i = 0; i < 10000; ++i) {
      if (eval(expr) == "true") return true;
      auto r = rt().poll_event_loop();
      if (!r.ok()) return false;
    }
    return eval(expr) == "true";
  }
};

// Looks only at the operation and its first argument, not at the tenant, so callers give each case
// a distinct name when an earlier call could match.
bool called(const FakePlatformServices& fake, const std::string& op, const std::string& first) {
  for (const auto& c : fake.calls())
    if (c.op == op && c.first_arg == first) return true;
  return false;
}

// --- what reaches the store -------------------------------------------------------------------

struct TtlCase {
  const char* call;                  // JavaScript call; namespace "ttl" and key "k"
  std::optional<std::uint64_t> ttl;  // expected ttl when stored
  const char* error;                 // expected rejection (nothing stored), or nullptr
};

TEST(PlatformOps, TtlReachesTheStoreAsConverted) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Fractions truncate, while negative numbers and NaN become 0. The two overflow rules differ: a
  // BigInt wraps modulo 2^64, so 2^64 + 5 gives 5, but a Number saturates, so 2 ** 64 gives the
  // maximum. A ttl of 0 passed to platform.kv.put is stored as 0, whereas expirationTtl: 0 on a
  // namespace binding means no ttl.
  const TtlCase cases[] = {
      {"platform.kv.put('ttl', 'k', 1)", std::nullopt, nullptr},
      {"platform.kv.put('ttl', 'k', 1, undefined)", std::nullopt, nullptr},
      {"platform.kv.put('ttl', 'k', 1, null)", std::nullopt, nullptr},
      {"platform.kv.put('ttl', 'k', 1, 1.9)", 1, nullptr},
      {"platform.kv.put('ttl', 'k', 1, -5)", 0, nullptr},
      {"platform.kv.put('ttl', 'k', 1, NaN)", 0, nullptr},
      {"platform.kv.put('ttl', 'k', 1, -Infinity)", 0, nullptr},
      {"platform.kv.put('ttl', 'k', 1, 0)", 0, nullptr},
      {"platform.kv.put('ttl', 'k', 1, 60n)", 60, nullptr},
      {"platform.kv.put('ttl', 'k', 1, 2n ** 64n + 5n)", 5, nullptr},
      {"platform.kv.put('ttl', 'k', 1, Infinity)", max, nullptr},
      {"platform.kv.put('ttl', 'k', 1, 2 ** 64)", max, nullptr},
      {"platform.env.KV.ttl.put('k', 1, { expirationTtl: 0 })", std::nullopt, nullptr},
      {"platform.env.KV.ttl.put('k', 1, { expirationTtl: 90 })", 90, nullptr},
      {"platform.env.KV.ttl.put('k', 1)", std::nullopt, nullptr},
      {"platform.kv.put('ttl', 'k', 1, '60')", std::nullopt,
       "TypeError: expected integer, got string"},
      {"platform.kv.put('ttl', 'k', 1, true)", std::nullopt,
       "TypeError: expected integer, got boolean"},
      {"platform.kv.put('ttl', 'k', 1, {})", std::nullopt,
       "TypeError: expected integer, got object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // A fresh fake for each row is needed because all rows use the same namespace and key;
    // otherwise a value stored by one row would hide a missing write in the next.
    auto fake = std::make_shared<FakePlatformServices>();
    Worker w(fake);
    const std::string out = w.run("await " + std::string(c.call) + "; return 'stored';");
    if (c.error) {
      EXPECT_EQ(out, c.error);
      EXPECT_FALSE(called(*fake, "kv_put", "ttl"));
      continue;
    }
    EXPECT_EQ(out, "stored");
    ASSERT_TRUE(fake->kv_value("t1", "ttl", "k").has_value());
    // Compares optionals, so a missing ttl and a ttl of 0 count as different results.
    EXPECT_EQ(fake->kv_ttl("t1", "ttl", "k"), c.ttl);
  }
}

struct JsonCase {
  const char* value;   // JavaScript expression
  const char* stored;  // dump() of the stored JSON (floats print with ".0"), or nullptr: refused
};

TEST(PlatformOps, ValuesReachTheStoreInTheirJsonForm) {
  // Integers keep an integer form from -2147483648 to 4294967295 and become floats just outside
  // it, which the ".0" shows. Negative zero is a float too. Array holes, undefined, NaN and
  // Infinity inside an array become null, while undefined properties and symbol keys of an object
  // are left out. A lone surrogate is replaced by U+FFFD, the bytes EF BF BD. BigInt, symbol,
  // binary and cyclic values are refused as a whole, and so is a Map with a non-string key.
  const JsonCase cases[] = {
      {"undefined", "null"},
      {"({ a: undefined, b: 1, [Symbol('s')]: 2 })", R"({"b":1})"},
      {"[undefined, NaN, , Infinity]", "[null,null,null,null]"},
      {"7", "7"},
      {"4294967295", "4294967295"},
      {"4294967296", "4294967296.0"},
      {"-2147483648", "-2147483648"},
      {"-2147483649", "-2147483649.0"},
      {"1.5", "1.5"},
      {"-0", "-0.0"},
      {"new Map([['k', 'v'], ['a', [1]]])", R"({"k":"v","a":[1]})"},
      {"({ z: 1, a: { m: new String('s') } })", R"({"z":1,"a":{"m":"s"}})"},
      {"'lone \\uD800'", "\"lone \xEF\xBF\xBD\""},
      {"new Date(0)", "{}"},
      {"{ v: 10n }", nullptr},
      {"{ v: Symbol('s') }", nullptr},
      {"{ v: new Uint8Array(1) }", nullptr},
      {"[new DataView(new ArrayBuffer(1))]", nullptr},
      {"new Map([[1, 2]])", nullptr},
      {"(() => { const o = {}; o.self = o; return o; })()", nullptr},
  };
  auto fake = std::make_shared<FakePlatformServices>();
  Worker w(fake);
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A namespace of its own for each row lets called() show that this very value was refused
    // before the store, even though the worker and the fake are shared by all rows.
    const std::string ns = "json" + std::to_string(i++);
    const std::string out =
        w.run("return await platform.kv.put('" + ns + "', 'k', " + std::string(c.value) + ");");
    if (!c.stored) {
      // rfind with position 0 can only match at the start, so this tests for the prefix and leaves
      // the rest of the message open.
      EXPECT_EQ(out.rfind("TypeError: ", 0), 0u) << out;
      EXPECT_FALSE(called(*fake, "kv_put", ns));
      continue;
    }
    EXPECT_EQ(out, "null");
    auto stored = fake->kv_value("t1", ns, "k");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->dump(), c.stored);
  }
  // A refused value leaves the worker serving.
  EXPECT_EQ(w.run("await platform.kv.put('after', 'k', 2); return platform.kv.get('after', 'k');"),
            "2");
}

struct TextCase {
  const char* key;     // JavaScript expression used as the key
  const char* stored;  // key the entry is stored under, or nullptr: TypeError, nothing stored
};

TEST(PlatformOps, KeysAreTextOrRefusedNeverEmpty) {
  // Numbers, BigInts and booleans turn into their usual text, and a lone surrogate becomes U+FFFD.
  // Arrays and objects are refused although JavaScript could convert them, so ['a'] does not
  // silently address the key "a".
  const TextCase cases[] = {
      {"'plain'", "plain"},
      {"42", "42"},
      {"5n", "5"},
      {"true", "true"},
      {"'\\uDC00x'", "\xEF\xBF\xBDx"},
      {"undefined", nullptr},
      {"null", nullptr},
      {"({})", nullptr},
      {"Symbol('k')", nullptr},
      {"['a']", nullptr},
  };
  auto fake = std::make_shared<FakePlatformServices>();
  Worker w(fake);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string out = w.run("return platform.kv.put('keys', " + std::string(c.key) + ", 1);");
    if (c.stored) {
      EXPECT_EQ(out, "null");
      EXPECT_TRUE(fake->kv_value("t1", "keys", c.stored).has_value());
    } else {
      EXPECT_EQ(out.rfind("TypeError: expected string, got ", 0), 0u) << out;
    }
  }
  // Had a refused key been turned into an empty string, its entry would now be stored under "".
  EXPECT_FALSE(fake->kv_value("t1", "keys", "").has_value());
  // The same rule for namespaces, collections and object keys.
  EXPECT_EQ(
      w.run(
          "return platform.db.insertOne(7, { a: 1 }).then(() => platform.storage.put(8, 'AQ=='))"),
      "null");
  // The number 7 names the collection "7" by the same conversion as a key.
  EXPECT_EQ(fake->documents("t1", "7").size(), 1u);
  EXPECT_TRUE(fake->object("t1", "8").has_value());
  EXPECT_EQ(w.run("return platform.storage.get(undefined)"),
            "TypeError: expected string, got undefined");
}

struct BytesCase {
  const char* data;  // JavaScript expression handed to op_storage_put
  std::optional<std::vector<std::uint8_t>> stored;  // nullopt: TypeError, no call
};

TEST(PlatformOps, StorageByteArraysAreClampedOrRefused) {
  // Numbers clamp and truncate: 300 gives 255, -5 gives 0, 3.9 gives 3. BigInts wrap modulo 256
  // instead: 257n gives 1 and -1n gives 255. One unusable element or hole refuses the whole array.
  // A typed array contributes only its own window, so subarray(1) of [7, 8] is the single byte 8.
  // Strings are read as base64, with missing padding or a space refused.
  const BytesCase cases[] = {
      {"[300, -5, 3.9, NaN]", std::vector<std::uint8_t>{255, 0, 3, 0}},
      {"[257n, -1n, 0, 255.99]", std::vector<std::uint8_t>{1, 255, 0, 255}},
      {"[]", std::vector<std::uint8_t>{}},
      {"[1, '2']", std::nullopt},
      {"[1, , 3]", std::nullopt},
      {"[undefined]", std::nullopt},
      {"new Uint8Array([7, 8]).subarray(1)", std::vector<std::uint8_t>{8}},
      {"new ArrayBuffer(2)", std::nullopt},
      {"'AQID'", std::vector<std::uint8_t>{1, 2, 3}},
      {"'AQI'", std::nullopt},
      {"'AQ ID'", std::nullopt},
  };
  auto fake = std::make_shared<FakePlatformServices>();
  Worker w(fake);
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string key = "bytes" + std::to_string(i++);
    // Calls the op table directly, so the array reaches the op without passing through
    // platform.storage.put.
    const std::string out = w.run("return Brisendal.core.ops.op_storage_put('" + key + "', " +
                                  std::string(c.data) + ");");
    if (!c.stored) {
      EXPECT_EQ(out.rfind("TypeError: ", 0), 0u) << out;
      EXPECT_FALSE(called(*fake, "storage_put", key));
      continue;
    }
    EXPECT_EQ(out, "null");
    auto obj = fake->object("t1", key);
    ASSERT_TRUE(obj.has_value());
    EXPECT_EQ(obj->data, *c.stored);
    EXPECT_EQ(obj->metadata, Json::object());  // absent metadata arrives as {}
  }
  // The keys follow the row numbers, so bytes0 is the clamped array and bytes2 the empty one. An
  // empty object reads back as [], distinct from the null that a missing key gives.
  EXPECT_EQ(w.run("return JSON.stringify(await platform.storage.get('bytes0'))"), "[255,0,3,0]");
  EXPECT_EQ(w.run("return JSON.stringify(await platform.storage.get('bytes2'))"), "[]");
}

// Values past the services' bounds are refused with the services' own error before anything is
// copied out of the isolate (the store is never called); values at the bound pass.
TEST(PlatformOps, ValuesPastTheServicesBoundsAreRefusedBeforeCopying) {
  using runtime::platform_services::SizedValue;
  auto fake = std::make_shared<FakePlatformServices>();
  // The small limit lets one character or byte more than 1000 show the boundary. The rows of
  // hundreds of MiB would be costly to copy, so they exercise the refusal before copying.
  fake->set_size_limit(SizedValue::KvValue, 1000);
  fake->set_size_limit(SizedValue::StoredObject, 1000);
  Worker w(fake);
  struct Row {
    std::string call;
    std::string outcome;
  };
  // Sizes may be partial, because counting can stop once the limit is passed: the array of 5000
  // zeros reports 1001, and the stream reports 600 + 600 = 1200 without its third chunk. Base64 is
  // judged by its length: 209715200 characters stand for 157286400 bytes, less 2 that padding
  // could take off, hence 157286398. Plain strings count without quotes, so 1000 characters still
  // pass.
  const std::vector<Row> rows = {
      {"platform.kv.put('n', 'at', 'x'.repeat(1000))", "null"},
      {"platform.kv.put('n', 'k', 'x'.repeat(500 << 20))", "Error: KV put error: too large: 524288000 of 1000"},
      {"platform.kv.put('n', 'k', 'x'.repeat(1001))", "Error: KV put error: too large: 1001 of 1000"},
      {"platform.kv.put('n', 'k', {a: 'x'.repeat(600), b: ['y'.repeat(600)]})", "Error: KV put error: too large: "},
      {"platform.kv.put('n', 'k', new Array(5000).fill(0))", "Error: KV put error: too large: 1001 of 1000"},
      {"platform.kv.put('n', 'k', new Map([['x'.repeat(2000), 1]]))", "Error: KV put error: too large: "},
      {"platform.storage.put('k', new Uint8Array(1001))", "Error: Storage put error: too large: 1001 of 1000"},
      {"platform.storage.put('k', new ArrayBuffer(1001))", "Error: Storage put error: too large: 1001 of 1000"},
      {"platform.storage.put('k', 'A'.repeat(200 << 20))", "Error: Storage put error: too large: 157286398 of 1000"},
      {"Brisendal.core.ops.op_storage_put('k', new Array(1001).fill(1))", "Error: Storage put error: too large: "},
      {"platform.storage.put('at', new Uint8Array(1000))", "null"},
      {"platform.storage.putStream('s', [new Uint8Array(600), new Uint8Array(600), new Uint8Array(600)])",
       "Error: too large: 1200 of 1000"},
      {"platform.storage.putStream('s2', [new Uint8Array(600), new Uint8Array(400)])", "undefined"},
      // Keys, namespaces and prefixes far past every store's bound are refused uncopied too.
      {"platform.kv.put('n', 'k'.repeat(300 << 20), 1)",
       "TypeError: expected a string of at most 65536 characters, got 314572800"},
      {"platform.kv.get('n'.repeat(65537), 'k')", "TypeError: expected a string of at most 65536 characters, got 65537"},
      {"platform.storage.get('k'.repeat(300 << 20))", "TypeError: expected a string of at most 65536 characters"},
      {"platform.storage.list({prefix: 'p'.repeat(300 << 20)})", "TypeError: expected a string of at most 65536"},
      {"platform.db.find('c'.repeat(300 << 20), {})", "TypeError: expected a string of at most 65536 characters"},
      {"platform.kv.get('n', 'k'.repeat(65536))", "null"},  // at the bound it reaches the store
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.call);
    // Outcomes are compared as prefixes because several rows leave the reported size open; a
    // mismatch prints the whole outcome.
    EXPECT_EQ(w.run("return " + row.call).rfind(row.outcome, 0), 0u) << w.outcome();
  }
  EXPECT_TRUE(fake->kv_value("t1", "n", "at").has_value());
  EXPECT_FALSE(fake->kv_value("t1", "n", "k").has_value());
  int kv_puts = 0;
  for (const auto& c : fake->calls()) kv_puts += c.op == "kv_put" ? 1 : 0;
  EXPECT_EQ(kv_puts, 1);  // only the value at the bound reached the store
  EXPECT_FALSE(called(*fake, "storage_put", "k"));
  EXPECT_TRUE(fake->object("t1", "at").has_value());
  // The stream that went over the limit leaves no partial object behind, although its first chunk
  // of 600 bytes was within bounds.
  EXPECT_FALSE(fake->object("t1", "s").has_value());
  ASSERT_TRUE(fake->object("t1", "s2").has_value());
  EXPECT_EQ(fake->object("t1", "s2")->data.size(), 1000u);
}

// --- what comes back ----------------------------------------------------------------------------

TEST(PlatformOps, IntegersBeyond2Pow53ArriveAsBigInt) {
  struct Case {
    Json value;
    const char* seen;  // typeof and String() in JavaScript
  };
  // 9007199254740991 is 2^53 - 1, the largest integer up to which a Number is exact for every
  // value, so the switch to BigInt comes one step above it, and likewise on the negative side. The
  // stored JSON type decides as well: a float above 2^53 stays a Number.
  const Case cases[] = {
      {Json(std::int64_t{9007199254740991}), "number 9007199254740991"},
      {Json(std::int64_t{9007199254740992}), "bigint 9007199254740992"},
      {Json(std::int64_t{-9007199254740991}), "number -9007199254740991"},
      {Json(std::int64_t{-9007199254740992}), "bigint -9007199254740992"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "bigint 18446744073709551615"},
      {Json(std::numeric_limits<std::int64_t>::min()), "bigint -9223372036854775808"},
      {Json(9007199254740994.0), "number 9007199254740994"},
      {Json(1e300), "number 1e+300"},
  };
  auto fake = std::make_shared<FakePlatformServices>();
  Worker w(fake);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // Stored from C++ rather than from JavaScript, so the JSON value keeps exactly the integer or
    // float type of the row.
    auto put = block(w.io, fake->kv_put("t1", "big", "k", c.value, std::nullopt));
    ASSERT_TRUE(put.ok());
    EXPECT_EQ(w.run("const v = await platform.kv.get('big', 'k'); return typeof v + ' ' + v;"),
              c.seen);
  }
  // Inside a document, and in a list of documents.
  auto id = block(
      w.io, fake->db_insert_one("t1", "docs", Json{{"n", std::uint64_t{1} << 60}, {"m", 12}}));
  ASSERT_TRUE(id.ok());
  // The conversion is applied to each field on its own: n is 2^60 and arrives as BigInt, while m
  // is 12 and stays a Number in the same document.
  EXPECT_EQ(w.run("const d = await platform.db.findOne('docs', {}); "
                  "const l = await platform.db.find('docs', {}); "
                  "return [typeof d.n, d.n, typeof d.m, typeof l[0].n].join(' ');"),
            "bigint 1152921504606846976 number bigint");
}

TEST(PlatformOps, EveryInjectedFailureCarriesItsOpPrefixAndOnlyTheOutermostMessage) {
  struct Case {
    const char* op;    // fake operation made to fail
    const char* call;  // JavaScript call through the op table
    const char* prefix;
  };
  // The operation named first is the fake's, the call is the script's. For the streamed upload the
  // injected failure surfaces at finish, after init has already handed out an id, so that row
  // chains both calls.
  const Case cases[] = {
      {"kv_get", "op_kv_get('n', 'k')", "KV get error: "},
      {"kv_put", "op_kv_put('n', 'k', 1)", "KV put error: "},
      {"kv_delete", "op_kv_delete('n', 'k')", "KV delete error: "},
      {"kv_list", "op_kv_list('n', {})", "KV list error: "},
      {"db_find", "op_db_find('c', {}, {})", "DB find error: "},
      {"db_find_one", "op_db_find_one('c', {})", "DB findOne error: "},
      {"db_insert_one", "op_db_insert_one('c', {})", "DB insertOne error: "},
      {"db_update_one", "op_db_update_one('c', {}, {})", "DB updateOne error: "},
      {"db_delete_one", "op_db_delete_one('c', {})", "DB deleteOne error: "},
      {"storage_generate_upload_url", "op_storage_generate_upload_url('k', 't', 1)",
       "Storage generate upload URL error: "},
      {"storage_generate_download_url", "op_storage_generate_download_url('k', null)",
       "Storage generate download URL error: "},
      {"storage_get", "op_storage_get('k')", "Storage get error: "},
      {"storage_put", "op_storage_put('k', [1])", "Storage put error: "},
      {"storage_delete", "op_storage_delete('k')", "Storage delete error: "},
      {"storage_list", "op_storage_list('', 1)", "Storage list error: "},
      {"storage_get_metadata", "op_storage_get_metadata('k')", "Storage get metadata error: "},
      {"storage_put_stream",
       "op_storage_put_stream_init('k').then((id) => op_storage_put_stream_finish(id))",
       "stream finalize error: "},
  };
  auto fake = std::make_shared<FakePlatformServices>();
  Worker w(fake);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // The error carries a nested cause. The exact comparison below would fail if the cause's text
    // were added to the message.
    fake->set_failure(c.op,
                      common::ErrorValue("store said no", common::ErrorValue("hidden cause")));
    // The with statement puts the op names in scope, so the rows can name ops without their table;
    // it is legal here because the script is not in strict mode.
    EXPECT_EQ(w.run("with (Brisendal.core.ops) { return await " + std::string(c.call) + "; }"),
              std::string("Error: ") + c.prefix + "store said no");
    // Cleared so that the failure meant for this row cannot reach a later one.
    fake->set_failure(c.op, std::nullopt);
  }
}

// --- pending calls
// --------------------------------------------------------------------------------

TEST(PlatformOps, ASlowFirstCallDoesNotDelayAFastSecondOne) {
  auto fake = std::make_shared<FakePlatformServices>();
  Worker w(fake);
  ASSERT_EQ(
      w.run("await platform.kv.put('slow', 'k', 'S'); return platform.kv.put('fast', 'k', 'F');"),
      "null");
  // Set only after both values are stored. From here on a get in namespace 'slow' stays pending
  // until release().
  fake->hold("kv_get", "slow");
  // start() is used instead of run() because the slow call cannot settle before the test releases
  // it, and the test has to look at the state in between.
  w.start(R"(
    const order = [];
    const slow = platform.kv.get('slow', 'k').then((v) => order.push('slow:' + v));
    const fast = platform.kv.get('fast', 'k').then((v) => order.push('fast:' + v));
    await fast;
    globalThis.__seen = order.join(',');
    await slow;
    return order.join(',');)");
  // __seen is written right after the fast call settles, so reaching it shows that the fast call
  // did not queue behind the held one.
  ASSERT_TRUE(w.tick_until("globalThis.__seen !== undefined"));
  EXPECT_EQ(w.eval("globalThis.__seen"), "fast:F");
  EXPECT_EQ(w.outcome(), "undefined");  // the slow call is still held by the store
  EXPECT_TRUE(called(*fake, "kv_get", "slow"));
  fake->release("kv_get", "slow");
  ASSERT_TRUE(w.rt().run_event_loop().ok());
  EXPECT_EQ(w.outcome(), "fast:F,slow:S");
}

// The calls a request has not seen settle hold host memory (arguments, task frames, a place in
// the tenant's line): past the bound the worker sets from its memory limit, a call fails at once
// with an error the handler catches, and the room comes back as calls settle.
TEST(PlatformOps, CallsWaitingPastTheBoundFailAtOnceAndTheirRoomComesBack) {
  namespace ops = runtime::ops::platform;
  auto fake = std::make_shared<FakePlatformServices>();
  Worker w(fake);
  // Replaces the worker's own limit with 1 MiB, small enough for 300 calls to pass it.
  w.rt().op_state().put(ops::WaitingCallLimit{std::uint64_t{1} << 20});
  fake->hold("kv_get", "held");
  // Each call weighs 8 KiB and its texts ("held" and a four-character key): 127 fit in 1 MiB.
  const std::string round = R"(
    const outcomes = [];
    const calls = Array.from({ length: 300 }, (_, i) => platform.kv.get('held', 'k' + String(i).padStart(3, '0'))
        .then(() => outcomes.push('answered'), (e) => outcomes.push(e.message)));
    globalThis.__outcomes = outcomes;
    await Promise.all(calls);
    const refused = outcomes.filter((o) => o !== 'answered');
    return (outcomes.length - refused.length) + ' answered, ' + refused.length + ' refused: ' + [...new Set(refused)];)";
  const std::string expected =
      "127 answered, 173 refused: KV get error: too many platform calls waiting: 127 calls hold the request's "
      "memory limit (1 MB)";
  // The second round must again admit 127 calls. If settled calls did not give their room back,
  // fewer would be answered and the expected text would not match.
  for (int i = 0; i < 2; ++i) {
    w.start(round);
    // 300 - 127 = 173 refusals arrive while the store still holds the admitted calls, which shows
    // that refused calls do not wait for a place.
    ASSERT_TRUE(w.tick_until("globalThis.__outcomes.length === 173"));
    EXPECT_EQ(w.outcome(), "undefined");  // the first 127 are still held by the store
    fake->release("kv_get", "held");
    ASSERT_TRUE(w.rt().run_event_loop().ok());
    EXPECT_EQ(w.outcome(), expected) << "round " << i;
    // Holds the namespace again for the next round; otherwise its calls could be answered at once
    // and never pile up.
    fake->hold("kv_get", "held");
  }
}

// --- tenant id
// --------------------------------------------------------------------------------------

TEST(PlatformOps, TwoTenantsSharingOneServicesObjectEachPassTheirOwnTenantId) {
  auto fake = std::make_shared<FakePlatformServices>();
  const std::vector<std::string> tenants = {"tenant-a", "tenant-b"};
  for (const auto& t : tenants) fake->set_env(t, {{"WHO", t}});
  std::map<std::string, std::string> outcomes;
  // Both worker threads write their outcome into the same map.
  std::mutex outcomes_mutex;
  std::vector<std::thread> threads;
  for (const auto& t : tenants) {
    threads.emplace_back([&, t] {
      // The worker is created, used and destroyed on its own thread with its own io_context; the
      // two threads share the fake and the guarded outcome map.
      Worker w(fake, t);
      // The namespace, collection and object names all contain the tenant's own name, taken from
      // its environment. The call log can thus be checked for a tenant id that does not belong to
      // the name it came with.
      const std::string out = w.run(
          "const T = platform.env.WHO; const s = platform.storage;\n"
          "await platform.kv.put('ns-' + T, 'k', 'v-' + T, 30);\n"
          "await platform.kv.get('ns-' + T, 'k'); await platform.kv.list('ns-' + T);\n"
          "await platform.kv.delete('ns-' + T, 'gone');\n"
          "await platform.db.insertOne('col-' + T, { who: T });\n"
          "await platform.db.find('col-' + T, {}); await platform.db.findOne('col-' + T, {});\n"
          "await platform.db.updateOne('col-' + T, { who: T }, { $set: { seen: true } });\n"
          "await platform.db.deleteOne('col-' + T, { who: 'nobody' });\n"
          "await s.put('obj-' + T, 'AQID'); await s.get('obj-' + T);\n"
          "await s.getMetadata('obj-' + T); await s.list({ prefix: 'obj-' + T });\n"
          "await s.generateUploadUrl('obj-' + T, 'text/plain');\n"
          "await s.generateDownloadUrl('obj-' + T); await s.delete('obj-' + T + '-gone');\n"
          "await s.putStream('obj-' + T + '-stream', ['x']);\n"
          "return T + ' ' + process.env.WHO + ' ' + Brisendal.env.get('WHO');");
      std::lock_guard lock(outcomes_mutex);
      outcomes[t] = out;
    });
  }
  for (auto& th : threads) th.join();

  std::map<std::string, std::set<std::string>> ops_seen;
  for (const auto& c : fake->calls()) {
    if (c.op == "get_environment_variables") continue;
    // Derives the expected tenant from the resource name alone. A call naming neither tenant gets
    // "?", which equals no tenant id and so fails the comparison.
    const std::string owner = c.first_arg.find("tenant-a") != std::string::npos   ? "tenant-a"
                              : c.first_arg.find("tenant-b") != std::string::npos ? "tenant-b"
                                                                                  : "?";
    EXPECT_EQ(c.tenant_id, owner) << c.op << " " << c.first_arg;
    ops_seen[c.tenant_id].insert(c.op);
  }
  for (const auto& t : tenants) {
    SCOPED_TRACE(t);
    EXPECT_EQ(outcomes[t], t + " " + t + " " + t);
    // The script makes 4 key-value, 5 database and 8 storage operations, 17 in all. An operation
    // added to the interface needs a line in the script and a higher number here.
    EXPECT_EQ(ops_seen[t].size(), 17u);  // every asynchronous operation of the interface
    // The script reads the environment by three routes, yet the worker fetches it from the service
    // once.
    EXPECT_EQ(fake->env_calls(t), 1);
    EXPECT_EQ(fake->kv_value(t, "ns-" + t, "k"), Json("v-" + t));
    EXPECT_EQ(fake->kv_ttl(t, "ns-" + t, "k"), 30u);
    ASSERT_EQ(fake->documents(t, "col-" + t).size(), 1u);
    EXPECT_EQ(fake->documents(t, "col-" + t)[0]["seen"], true);
    EXPECT_TRUE(fake->object(t, "obj-" + t + "-stream").has_value());
  }
  // Both tenants used the key 'k', so this also shows that entries are kept apart by tenant.
  EXPECT_FALSE(fake->kv_value("tenant-b", "ns-tenant-a", "k").has_value());
}

// --- environment ---------------------------------------------------------------------------------

TEST(PlatformObject, EnvNamesKvDbStorageAreBindingsInPlatformEnvAndKeptInProcessEnv) {
  auto fake = std::make_shared<FakePlatformServices>();
  // The first three names collide with the built-in bindings on purpose; ORIGIN is an ordinary
  // variable that both views must show alike.
  fake->set_env("t1", {{"KV", "kv-text"},
                       {"DB", "db-text"},
                       {"STORAGE", "st-text"},
                       {"ORIGIN", "https://app.example"}});
  Worker w(fake);
  // The rows share one worker and run in order: N is set in one row and deleted in the next.
  // Brisendal.env changes reach both platform.env and process.env, but a write to process.env
  // stays there, as the ONLY row shows. has() also answers true for the inherited name toString.
  const struct {
    const char* expr;
    const char* expected;
  } cases[] = {
      {"typeof platform.env.KV.someNamespace.get", "function"},
      {"platform.env.DB === platform.database && platform.db === platform.database", "true"},
      {"platform.env.STORAGE === platform.storage", "true"},
      {"[process.env.KV, process.env.DB, process.env.STORAGE].join()", "kv-text,db-text,st-text"},
      {"process.env.ORIGIN === platform.env.ORIGIN", "true"},
      {"Brisendal.env.get('DB') === platform.database", "true"},
      {"['KV', 'DB', 'STORAGE'].every((n) => n in Brisendal.env.toObject())", "true"},
      {"Brisendal.env.has('toString') && !Brisendal.env.has('NOPE')", "true"},
      {"(Brisendal.env.set('N', 1), platform.env.N === 1 && process.env.N === 1)", "true"},
      {"(Brisendal.env.delete('N'), 'N' in platform.env || 'N' in process.env)", "false"},
      {"(process.env.ONLY = 'x', Brisendal.env.get('ONLY'))", "undefined"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.eval(c.expr), c.expected) << c.expr;
  EXPECT_EQ(fake->env_calls("t1"), 1);
}

TEST(PlatformObject, WorkerWithoutServicesHasNoPlatformAndItsOpsRejectInOrder) {
  auto fake = std::make_shared<FakePlatformServices>();  // never handed to the worker
  Worker w(nullptr);
  EXPECT_EQ(w.eval("[typeof platform, typeof process, typeof Brisendal.env].join()"),
            "undefined,undefined,undefined");
  // Reading the environment is the exception and resolves to an empty object. The other ops
  // reject, and stream write and finish report their missing state map even though the id was
  // never issued. Only the fixed part of each message is compared.
  const struct {
    const char* call;
    const char* outcome_prefix;
  } cases[] = {
      {"op_env_get_all().then((o) => JSON.stringify(o))", "{}"},
      {"op_kv_get('n', 'k')", "Error: op state entry missing: "},
      {"op_db_insert_one('c', {})", "Error: op state entry missing: "},
      {"op_storage_put('k', [1])", "Error: op state entry missing: "},
      {"op_storage_put_stream_init('k')", "Error: op state entry missing: "},
      {"op_storage_put_stream_write('upl-x', [1])", "Error: stream write: state map missing"},
      {"op_storage_put_stream_finish('upl-x')", "Error: stream finish: state map missing"},
  };
  for (const auto& c : cases) {
    const std::string out =
        w.run("with (Brisendal.core.ops) { return await " + std::string(c.call) + "; }");
    EXPECT_EQ(out.rfind(c.outcome_prefix, 0), 0u) << c.call << " -> " << out;
  }
  // The rejections must not damage the isolate, so an ordinary script still runs afterwards.
  EXPECT_EQ(w.run("return 'still serving';"), "still serving");
  EXPECT_TRUE(fake->calls().empty());
}

// --- streamed upload
// ------------------------------------------------------------------------------

TEST(PlatformStorage, PutStreamChunksArriveAsWrittenAndWhole) {
  struct Case {
    const char* name;
    const char* source;  // JavaScript expression; `pattern(n)` makes n bytes of i % 251
    std::vector<std::size_t> chunks;
    std::optional<std::vector<std::uint8_t>> bytes;  // nullopt: the pattern of the total size
  };
  // 20 MiB is 20971520 bytes, which splits evenly into 40 chunks of 524288.
  std::vector<std::size_t> twenty_mib(40, 524288);
  // Blobs are cut into pieces of at most 524288 bytes, so 1048577 bytes give two full chunks and
  // one of a single byte. Other sources keep the chunk borders they were written with. Empty
  // pieces produce no chunk: the array of three items arrives as the one chunk 'ab', and an empty
  // blob as none, though the object is still stored.
  const Case cases[] = {
      {"blob-1MiB+1", "new Blob([pattern(1048577)])", {524288, 524288, 1}, std::nullopt},
      {"blob-20MiB", "new Blob([pattern(20 * 1048576)])", twenty_mib, std::nullopt},
      {"blob-empty", "new Blob([])", {}, std::vector<std::uint8_t>{}},
      {"array", "[new Uint8Array(0), '', 'ab']", {2}, std::vector<std::uint8_t>{'a', 'b'}},
      {"readable",
       "new ReadableStream({ start(c) { c.enqueue('a'); c.enqueue(new Uint8Array([1, 2])); "
       "c.enqueue(new Uint8Array([3]).buffer); c.close(); } })",
       {1, 2, 1},
       std::vector<std::uint8_t>{'a', 1, 2, 3}},
      {"async-iterable",
       "(async function* () { yield 'xy'; yield new Blob(['z']); })()",
       {2, 1},
       std::vector<std::uint8_t>{'x', 'y', 'z'}},
  };
  auto fake = std::make_shared<FakePlatformServices>();
  Worker w(fake);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = w.run(
        "const pattern = (n) => { const b = new Uint8Array(n); for (let i = 0; i < n; i++) "
        "b[i] = i % 251; return b; };\n"
        "return platform.storage.putStream('" +
        std::string(c.name) + "', " + c.source + ", { contentType: 'application/x-test' });");
    EXPECT_EQ(out, "undefined");
    auto obj = fake->object("t1", c.name);
    ASSERT_TRUE(obj.has_value());
    EXPECT_EQ(obj->chunk_sizes, c.chunks);
    EXPECT_EQ(obj->metadata, Json({{"contentType", "application/x-test"}}));
    if (c.bytes) {
      EXPECT_EQ(obj->data, *c.bytes);
      continue;
    }
    std::size_t total = 0;
    for (auto n : c.chunks) total += n;
    // Must stop the test on a mismatch, because the loop below indexes the data up to total.
    ASSERT_EQ(obj->data.size(), total);
    std::size_t wrong = 0;
    // Counts mismatches instead of asserting on each of up to 20 million bytes. The period of 251
    // does not divide the chunk size: the second chunk starts with 524288 % 251 = 200, not 0, so a
    // swapped or repeated chunk shows up.
    for (std::size_t i = 0; i < total; ++i) wrong += obj->data[i] != i % 251;
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(PlatformStorage, UploadsLeftUnfinishedWhenTheWorkerIsDroppedStoreNothing) {
  auto fake = std::make_shared<FakePlatformServices>();
  // Held in an optional so the test can destroy the worker, and with it the io_context, before it
  // inspects the fake.
  std::optional<Worker> w;
  w.emplace(fake);
  ASSERT_EQ(w->run("return platform.storage.put('victim', 'CQ==');"), "null");  // one byte: 9
  // Direct uploads with chunks queued, and a putStream whose source never ends.
  EXPECT_EQ(w->run(R"(
    with (Brisendal.core.ops) {
      const a = await op_storage_put_stream_init('victim', null);
      await op_storage_put_stream_write(a, [1, 2, 3]);
      const b = await op_storage_put_stream_init('fresh');
      await op_storage_put_stream_write(b, [4]);
    }
    platform.storage.putStream('streaming', new ReadableStream({ start(c) { c.enqueue('abc'); } }));
    return 'open';)"),
            "open");
  // An asio context that has run out of work stays stopped, and poll() would then do nothing
  // without this restart.
  w->io.restart();
  w->io.poll();  // the upload tasks take the queued chunks
  // Confirms that the uploads really began; otherwise the absence of objects at the end would show
  // nothing.
  EXPECT_TRUE(called(*fake, "storage_put_stream", "fresh"));
  EXPECT_TRUE(called(*fake, "storage_put_stream", "streaming"));

  // The order matters: the core goes first while the io_context stays alive, so the upload tasks
  // can still run and notice that their streams ended. The later reset finds no core and only
  // destroys the context.
  w->drop();  // the worker goes away mid-upload (op state and its uploads with it)
  w->io.restart();
  // run() returns once no work is left, so an upload task that kept waiting for chunks would hang
  // here.
  w->io.run();  // the upload tasks see their chunk streams end without a commit
  w.reset();

  ASSERT_TRUE(fake->object("t1", "victim").has_value());
  // The old byte 9 survives, so the chunks 1, 2, 3 sent to the same key never replaced it.
  EXPECT_EQ(fake->object("t1", "victim")->data, std::vector<std::uint8_t>{9});
  EXPECT_FALSE(fake->object("t1", "fresh").has_value());
  EXPECT_FALSE(fake->object("t1", "streaming").has_value());
}

TEST(PlatformStorage, WritesBeyondTheQueueWaitForRoomAndArriveInOrder) {
  auto fake = std::make_shared<FakePlatformServices>();
  Worker w(fake);
  // Two uploads open at once, 40 writes each in one turn: 16 fit each queue, the rest wait for
  // room instead of failing, and each upload gets exactly its own chunks in order.
  EXPECT_EQ(w.run(R"(
    with (Brisendal.core.ops) {
      const a = await op_storage_put_stream_init('queued', { tags: { a: 'b' } });
      const b = await op_storage_put_stream_init('other');
      const writes = [];
      for (let i = 0; i < 40; i++) {
        writes.push(op_storage_put_stream_write(a, [i, i]));
        writes.push(op_storage_put_stream_write(b, [100 + i]));
      }
      await Promise.all(writes);
      await op_storage_put_stream_finish(b);
      return op_storage_put_stream_finish(a);
    })"),
            "null");
  auto a = fake->object("t1", "queued");
  auto b = fake->object("t1", "other");
  ASSERT_TRUE(a.has_value() && b.has_value());
  std::vector<std::uint8_t> expected_a, expected_b;
  for (std::uint8_t i = 0; i < 40; ++i) {
    expected_a.insert(expected_a.end(), {i, i});
    expected_b.push_back(static_cast<std::uint8_t>(100 + i));
  }
  EXPECT_EQ(a->data, expected_a);
  // Forty chunks of two bytes: waiting writes are neither merged nor split when room appears.
  EXPECT_EQ(a->chunk_sizes, std::vector<std::size_t>(40, 2));
  EXPECT_EQ(a->metadata, Json({{"tags", {{"a", "b"}}}}));
  EXPECT_EQ(b->data, expected_b);
  EXPECT_EQ(b->metadata, Json::object());  // no metadata given: an empty object
}

TEST(PlatformStorage, ArgumentsAndDefaultsReachTheService) {
  auto fake = std::make_shared<FakePlatformServices>();
  Worker w(fake);
  // Three objects under 'l/' are the stock for the listing rows below.
  ASSERT_EQ(w.run("const s = platform.storage; await s.put('l/a', 'AQ=='); "
                  "await s.put('l/b', 'AQ=='); return s.put('l/c', 'AQ==');"),
            "null");
  const struct {
    const char* expr;  // awaited inside the worker; String() of it is compared
    const char* expected;
  } cases[] = {
      {"(await platform.storage.generateUploadUrl('k', 'text/plain')).size_limit", "10485760"},
      {"(await platform.storage.generateUploadUrl('k', 't', { sizeLimit: 0 })).size_limit",
       "10485760"},
      {"(await platform.storage.generateUploadUrl('k', 't', { sizeLimit: 5 })).size_limit", "5"},
      {"(await Brisendal.core.ops.op_storage_generate_upload_url('k', 't', -1)).size_limit", "0"},
      {"(await Brisendal.core.ops.op_storage_generate_upload_url('k', 't', 1.9)).size_limit", "1"},
      {"await Brisendal.core.ops.op_storage_generate_upload_url('k', 't')",
       "TypeError: expected integer, got undefined"},
      {"(await platform.storage.generateUploadUrl('k', 't', null)).url",
       "TypeError: Cannot read properties of null (reading 'sizeLimit')"},
      {"JSON.stringify(await platform.storage.generateUploadUrl('k', 'text/plain'))",
       R"({"url":"http://fake.invalid/upload/k","method":"PUT","headers":{"content-type":"text/plain"},"expires_in":3600,"size_limit":10485760})"},
      {"(await platform.storage.generateDownloadUrl('k', { expiresIn: 0 })).expires_in", "3600"},
      {"(await platform.storage.generateDownloadUrl('k', { expiresIn: 60 })).expires_in", "60"},
      {"(await Brisendal.core.ops.op_storage_generate_download_url('k', null)).expires_in", "3600"},
      {"(await platform.storage.list({ limit: 0 })).length", "3"},
      {"(await platform.storage.list({ limit: 2 })).length", "2"},
      {"(await platform.storage.list({ prefix: 'l/b' })).map((o) => o.key).join()", "l/b"},
      {"(await Brisendal.core.ops.op_storage_list('', 0)).length", "0"},
      {"(await Brisendal.core.ops.op_storage_list('', null)).length", "3"},
      {"Object.keys((await platform.storage.list({}))[0]).join()", "key,metadata,last_modified"},
      {"Object.keys(await platform.storage.getMetadata('l/a')).join()",
       "content_type,size,uploaded_at,tags,filename,etag"},
      {"await platform.storage.getMetadata('none')", "null"},
      {"await platform.storage.get('none')", "null"},
      {"await platform.storage.delete('l/c')", "null"},
      {"await platform.storage.put('s', 'hello world')",
       "TypeError: Invalid base64 input: Invalid symbol 32, offset 5. code=EINVAL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(w.run("return " + std::string(c.expr) + ";"), c.expected) << c.expr;
  }
  EXPECT_FALSE(fake->object("t1", "l/c").has_value());
  // The malformed base64 was refused before the service was called.
  EXPECT_FALSE(called(*fake, "storage_put", "s"));
}

TEST(PlatformObject, NamespaceBindingLinesNameKeysButNeverValues) {
  auto fake = std::make_shared<FakePlatformServices>();
  Worker w(fake);
  // Each console method is replaced by a recorder that notes the method's name and arguments, so
  // the level of a line can be checked too. The finally block puts the originals back even if a
  // step throws. The last put fails on purpose, because a BigInt is not storable, to produce an
  // error line.
  const std::string lines = w.run(R"(
    const seen = [];
    const saved = Object.assign({}, console);
    for (const m of Object.keys(saved)) {
      console[m] = (...a) => seen.push(m + ' ' + a.map((x) => typeof x === 'string' ? x : JSON.stringify(x)).join(' '));
    }
    try {
      const kv = platform.env.KV.sessions;
      await kv.put('sid', 'secret-token', { expirationTtl: 60 });
      if ((await kv.get('sid')) !== 'secret-token') throw new Error('value lost');
      await kv.list({});
      try { await kv.put('bad', { v: 1n }); } catch (_) {}
    } finally {
      Object.assign(console, saved);
    }
    return seen.join('\n');)");
  // The value was both written and read back, so neither the put line nor the get line may contain
  // it.
  EXPECT_EQ(lines.find("secret-token"), std::string::npos) << lines;
  EXPECT_NE(lines.find("debug [KV] Put sessions/sid"), std::string::npos) << lines;
  EXPECT_NE(lines.find("debug [KV] Get sessions/sid"), std::string::npos) << lines;
  EXPECT_NE(lines.find("error [KV] Put error for sessions/bad:"), std::string::npos) << lines;
  // The put line appears at debug level only, not through console.log as well.
  EXPECT_EQ(lines.find("log [KV] Put"), std::string::npos) << lines;
}

TEST(PlatformStorage, SizeLimitCountsEveryAcceptedByteAndNothingElse) {
  auto fake = std::make_shared<FakePlatformServices>();
  Worker w(fake);
  // Has to be in the op state before the upload below is opened. 20 writes of 2 bytes add up to
  // exactly 40.
  w.rt().op_state().put(runtime::ops::platform::StreamUploadLimit{40});
  // 20 writes of 2 bytes in one turn (16 queued, 4 waiting for room) reach the limit exactly;
  // one more byte is refused without harming the upload, and an empty write still fits.
  EXPECT_EQ(w.run(R"(
    with (Brisendal.core.ops) {
      const id = await op_storage_put_stream_init('limited');
      const writes = [];
      for (let i = 0; i < 20; i++) writes.push(op_storage_put_stream_write(id, [i, i]));
      const over = op_storage_put_stream_write(id, [1]).then(() => 'accepted', (e) => e.message);
      await Promise.all(writes);
      const empty = await op_storage_put_stream_write(id, []);
      await op_storage_put_stream_finish(id);
      return (await over) + ' ' + empty;
    })"),
            "stream size limit exceeded null");
  auto obj = fake->object("t1", "limited");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->data.size(), 40u);
  // The last accepted write carried the value 19; the refused byte 1 was not appended after it.
  EXPECT_EQ(obj->data.back(), 19);
}

}  // namespace
