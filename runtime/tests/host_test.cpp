// Host layer: op calls and conversions, error classes, async ops completed from other threads,
// the event loop, termination, the heap limit, snapshots and the fixed op tables.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "common/async/scheduler.hpp"
#include "common/digest.hpp"
#include "embedded_js.hpp"
#include "runtime/host/js_runtime.hpp"
#include "runtime/host/runtime_impl.hpp"
#include "runtime/host/snapshot_frame.hpp"
#include "runtime/ops/platform/extension.hpp"
#include "runtime/ops/web_apis/extension.hpp"

namespace {

namespace host = runtime::host;
using host::OpCall;
using host::OpError;
using host::OpResult;

// --- test ops ---

OpResult op_test_json(OpCall& call) {
  HOST_TRY(j, call.json(0));
  return common::Json(common::json_dump(j) + "|" + j.type_name());
}

std::string u64_text(std::optional<std::uint64_t> v) {
  return v ? std::to_string(*v) : std::string("absent");
}

OpResult op_test_u64(OpCall& call) {
  HOST_TRY(v, call.u64(0));
  return u64_text(v);
}

OpResult op_test_opt_u64(OpCall& call) {
  HOST_TRY(v, call.optional_u64(0));
  return u64_text(v);
}

OpResult op_test_bytes(OpCall& call) {
  HOST_TRY(b, call.uint8array(0));
  return host::ByteList{std::move(b)};
}

OpResult op_test_byte_list(OpCall& call) {
  HOST_TRY(b, call.byte_list(0));
  return host::Uint8Bytes{std::move(b)};
}

OpResult op_test_i32(OpCall& call) {
  HOST_TRY(v, call.i32(0));
  return static_cast<double>(v);
}

OpResult op_test_string(OpCall& call) { return call.string_or_empty(0); }

OpResult op_test_coerce(OpCall& call) {
  HOST_TRY(s, call.string_coerced(0));
  return s;
}

OpError error_of(OpCall& call) {
  const std::string kind = call.string_or_empty(0);
  const std::string msg = call.string_or_empty(1);
  if (kind == "invalid") return OpError::invalid_input(msg);
  if (kind == "url") return OpError::url(msg);
  return OpError::other(msg);
}

OpResult op_test_fail(OpCall& call) { return host::fail(error_of(call)); }

host::AsyncOpResult op_test_async_fail(OpCall& call) { return host::fail(error_of(call)); }

host::AsyncOpResult op_test_async_value(OpCall& call) {
  HOST_TRY(j, call.json(0));
  return j;
}

// The value of the JSON text in its argument, as an async op result.
host::AsyncOpResult op_test_async_parsed(OpCall& call) {
  auto parsed = common::parse_json(call.string_or_empty(0));
  if (!parsed.ok()) return host::fail(OpError::invalid_input("not JSON"));
  return std::move(parsed).value();
}

std::atomic<bool> g_later_completed{false};

// Completes from another thread after 50 ms.
host::AsyncOpResult op_test_later(OpCall& call) {
  std::thread([c = call.defer()]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_later_completed = true;
    c.resolve(std::string("done"));
  }).detach();
  return host::AsyncOpResult::deferred();
}

// Never completes; its completer is kept until the test releases it.
host::Completer g_parked;
host::AsyncOpResult op_test_park(OpCall& call) {
  g_parked = call.defer();
  return host::AsyncOpResult::deferred();
}

common::async::Task<OpResult> timer_task(std::int32_t ms) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                              std::chrono::milliseconds(ms));
  co_await t.async_wait(boost::asio::use_awaitable);
  co_return OpResult(static_cast<double>(ms));
}

host::AsyncOpResult op_test_task(OpCall& call) {
  HOST_TRY(ms, call.i32(0));
  return timer_task(ms);
}

// Raises the isolate's stop flag the way terminate() does, but without V8's own interrupt, so a
// test sees whether host work looks at the flag.
OpResult op_test_raise_stop(OpCall& call) {
  static_cast<host::JsRuntime::Impl*>(call.isolate()->GetData(1))->handle->stop_requested.store(true);
  return OpResult(host::OpValue{});
}

struct Counter {
  int value = 0;
};

OpResult op_test_state(OpCall& call) {
  HOST_TRY(c, call.state().borrow<Counter>());
  return static_cast<double>(++c.get().value);
}

host::Extension test_ext() {
  using host::OpDecl;
  return {"test",
          {OpDecl::sync<&op_test_json>("op_test_json", 1),
           OpDecl::sync<&op_test_u64>("op_test_u64", 1),
           OpDecl::sync<&op_test_opt_u64>("op_test_opt_u64", 1),
           OpDecl::sync<&op_test_bytes>("op_test_bytes", 1),
           OpDecl::sync<&op_test_byte_list>("op_test_byte_list", 1),
           OpDecl::sync<&op_test_i32>("op_test_i32", 1),
           OpDecl::sync<&op_test_string>("op_test_string", 1),
           OpDecl::sync<&op_test_coerce>("op_test_coerce", 1),
           OpDecl::sync<&op_test_fail>("op_test_fail", 2),
           OpDecl::async<&op_test_async_fail>("op_test_async_fail", 3),
           OpDecl::async<&op_test_async_value>("op_test_async_value", 2),
           OpDecl::async<&op_test_async_parsed>("op_test_async_parsed", 2),
           OpDecl::async<&op_test_later>("op_test_later", 1),
           OpDecl::async<&op_test_park>("op_test_park", 1),
           OpDecl::async<&op_test_task>("op_test_task", 2),
           OpDecl::sync<&op_test_state>("op_test_state", 1),
           OpDecl::sync<&op_test_raise_stop>("op_test_raise_stop", 0),
           OpDecl::absent("op_test_missing", host::OpKind::Sync, 0)},
          nullptr};
}

const std::intptr_t* test_refs() {
  static const std::vector<std::intptr_t> refs = [] {
    const host::Extension all[] = {test_ext()};
    return host::external_references_of(all);
  }();
  return refs.data();
}

std::unique_ptr<host::JsRuntime> make_runtime(host::RuntimeOptions o = {}) {
  if (o.extensions.empty()) o.extensions.push_back(test_ext());
  auto r = host::JsRuntime::create(std::move(o));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : nullptr;
}

std::string eval(host::JsRuntime& rt, const std::string& js) {
  auto r = rt.execute_script_string("t.js", "{ const ops = Brisendal.core.ops;\n" + js + "\n}");
  return r.ok() ? r.value() : "ERROR " + r.error().message;
}

std::string eval_expr(host::JsRuntime& rt, const std::string& expr) {
  return eval(rt, "(() => { try { return String(" + expr +
                      "); } catch (e) { return e.constructor.name + ': ' + e.message; } })()");
}

// --- tests ---

TEST(HostScripts, ExceptionReportNamesScriptAndLine) {
  auto rt = make_runtime();
  auto r = rt->execute_script("t.js", "throw new Error('x')");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, host::HostErrorKind::Exception);
  EXPECT_NE(r.error().message.find("Error: x"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("t.js:1"), std::string::npos) << r.error().message;

  auto syntax = rt->execute_script("bundle.js", "\n\n\nexport const a = 1;");
  ASSERT_FALSE(syntax.ok());
  EXPECT_NE(syntax.error().message.find("SyntaxError"), std::string::npos);
  EXPECT_NE(syntax.error().message.find("bundle.js:4"), std::string::npos)
      << syntax.error().message;
  EXPECT_EQ(syntax.error().line, 4);

  EXPECT_EQ(rt->execute_script_string("t.js", "'a' + 'b'").value(), "ab");
  auto not_string = rt->execute_script_string("t.js", "42");
  ASSERT_FALSE(not_string.ok());
  EXPECT_EQ(not_string.error().message, "expected string, got number");
}

TEST(HostOps, PublishedOnOpTableAndAbsentOpsMissing) {
  auto rt = make_runtime();
  EXPECT_EQ(eval(*rt, "typeof ops.op_test_json + ',' + typeof ops.op_test_missing"),
            "function,undefined");
}

TEST(HostConversions, JsonForms) {
  auto rt = make_runtime();
  const struct {
    const char* js;
    const char* expected;
  } cases[] = {
      {"null", "null|null"},
      {"undefined", "null|null"},
      {"7", "7|number"},
      {"4294967295", "4294967295|number"},
      {"4294967296", "4294967296.0|number"},
      {"-5", "-5|number"},
      {"1.5", "1.5|number"},
      {"-0", "-0.0|number"},
      {"NaN", "null|null"},
      {"[undefined, NaN, , 1]", "[null,null,null,1]|array"},
      {"({b: 1, a: undefined, c: 'x'})", R"({"b":1,"c":"x"}|object)"},
      {"new Map([['k', 1], ['j', [true]]])", R"({"k":1,"j":[true]}|object)"},
      {"new String('s')", R"("s"|string)"},
      {"'\\ud800x'", "\"\xEF\xBF\xBDx\"|string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(eval_expr(*rt, std::string("JSON.parse(JSON.stringify(ops.op_test_json(") + c.js +
                                 ")))"),
              c.expected)
        << c.js;
  // Kinds are kept: unsigned, signed and double.
  EXPECT_EQ(eval_expr(*rt, "ops.op_test_json(7)"), "7|number");
}

TEST(HostConversions, JsonRefusals) {
  auto rt = make_runtime();
  const struct {
    const char* js;
    const char* expected;
  } cases[] = {
      {"10n", "TypeError: cannot convert BigInt to JSON"},
      {"Symbol('s')", "TypeError: cannot convert symbol to JSON"},
      {"new Uint8Array(2)", "TypeError: cannot convert binary data to JSON"},
      {"new Map([[1, 2]])", "TypeError: cannot convert Map with a non-string key to JSON"},
      {"(() => { const o = {}; o.self = o; return o; })()",
       "TypeError: cannot convert a cyclic value to JSON"},
      {"(() => { let o = {}; for (let i = 0; i < 100000; i++) o = {o}; return o; })()",
       "TypeError: value nested too deeply to convert to JSON"},
      // One object of 1,000 members a hundred thousand times over: a few KiB of heap, 10^8
      // members once copied out of it.
      {"(() => { const o = {}; for (let i = 0; i < 1000; i++) o['k' + i] = i;"
       " return new Array(100000).fill(o); })()",
       "TypeError: value too large to convert"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(eval_expr(*rt, std::string("ops.op_test_json(") + c.js + ")"), c.expected) << c.js;
}

// Members are appended as they are converted, never looked up among the ones before: objects
// and Maps of a million members convert in one pass (a lookup per member takes hours at this
// size), in order. Two keys that become one text (unpaired surrogates turn into U+FFFD) still
// give one member: the later value, in the earlier one's place.
TEST(HostConversions, ManyMembersConvertInOnePass) {
  auto rt = make_runtime();
  const struct {
    const char* js;
    const char* expected;
  } cases[] = {
      {"(() => { const o = {}; for (let i = 0; i < 1e6; i++) o['k' + i] = i; return o; })()",
       "1000000 k0=0 k999999=999999"},
      {"new Map(Array.from({ length: 1e6 }, (_, i) => ['k' + i, i]))", "1000000 k0=0 k999999=999999"},
      {"({ '\\ud800': 1, x: 2, '\\udc00': 3, '\\ufffd': 4 })", "2 \ufffd=4 x=2"},
  };
  for (const auto& c : cases) {
    const std::string summary =
        "(() => { const j = JSON.parse(ops.op_test_json(" + std::string(c.js) +
        ").split('|')[0]); const k = Object.keys(j); const at = (i) => k[i] + '=' + j[k[i]];"
        " return k.length + ' ' + at(0) + ' ' + at(k.length - 1); })()";
    EXPECT_EQ(eval_expr(*rt, summary), c.expected) << c.js;
  }
}

// A conversion looks at the isolate's stop flag as it goes: once a time or memory limit has
// stopped the request, it gives up within a few thousand values instead of converting the rest.
TEST(HostConversions, AConversionGivesUpOnceItsIsolateIsStopped) {
  auto rt = make_runtime();
  const std::string result = eval_expr(
      *rt, "ops.op_test_json([{ get a() { ops.op_test_raise_stop(); return 1; } }, new Array(100000).fill(0),"
           " { get b() { globalThis.reached = true; return 2; } }])");
  rt->isolate_handle().cancel_pending();
  EXPECT_EQ(eval_expr(*rt, "globalThis.reached"), "undefined") << result;
  EXPECT_EQ(eval_expr(*rt, "ops.op_test_json([1, 2])"), "[1,2]|array");
}

TEST(HostConversions, JsonResultsKeepOrderAndUseBigIntBeyondSafeRange) {
  auto rt = make_runtime();
  rt->execute_script("t.js", "globalThis.out = [];").value();
  auto r = rt->execute_script(
      "t.js",
      "Brisendal.core.ops.op_test_async_value(0).then(v => out.push(v));"
      "Brisendal.core.ops.op_test_async_value({z: 1, a: 2}).then(v => out.push(Object.keys(v).join()));");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(rt->run_event_loop().ok());
  EXPECT_EQ(eval(*rt, "JSON.stringify(out)"), R"([0,"z,a"])");
  // Integers a double cannot hold exactly arrive as BigInt, at any depth; doubles stay numbers.
  const struct {
    const char* json;
    const char* seen;  // typeof, then String() of the value
  } cases[] = {
      {"9007199254740991", "number 9007199254740991"},
      {"-9007199254740991", "number -9007199254740991"},
      {"9007199254740992", "bigint 9007199254740992"},
      {"-9007199254740992", "bigint -9007199254740992"},
      {"18446744073709551615", "bigint 18446744073709551615"},
      {"-9223372036854775808", "bigint -9223372036854775808"},
      {"9007199254740993.0", "number 9007199254740992"},
      {"[1, 9007199254740993]", "bigint 9007199254740993"},
  };
  for (const auto& c : cases) {
    rt->execute_script("t.js", std::string("globalThis.got = 'pending';"
                                           "Brisendal.core.ops.op_test_async_parsed('") +
                                   c.json +
                                   "').then(v => { const x = Array.isArray(v) ? v[1] : v;"
                                   " got = typeof x + ' ' + String(x); });")
        .value();
    ASSERT_TRUE(rt->run_event_loop().ok()) << c.json;
    EXPECT_EQ(eval(*rt, "got"), c.seen) << c.json;
  }
}

TEST(HostConversions, UnsignedIntegers) {
  auto rt = make_runtime();
  const struct {
    const char* js;
    const char* u64;
    const char* opt;
  } cases[] = {
      {"null", "TypeError: expected integer, got null", "absent"},
      {"undefined", "TypeError: expected integer, got undefined", "absent"},
      {"1.9", "1", "1"},
      {"-5", "0", "0"},
      {"NaN", "0", "0"},
      {"-Infinity", "0", "0"},
      {"Infinity", "18446744073709551615", "18446744073709551615"},
      {"2**64", "18446744073709551615", "18446744073709551615"},
      {"60n", "60", "60"},
      {"2n**64n + 5n", "5", "5"},
      {"'60'", "TypeError: expected integer, got string", "TypeError: expected integer, got string"},
      {"true", "TypeError: expected integer, got boolean",
       "TypeError: expected integer, got boolean"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eval_expr(*rt, std::string("ops.op_test_u64(") + c.js + ")"), c.u64) << c.js;
    EXPECT_EQ(eval_expr(*rt, std::string("ops.op_test_opt_u64(") + c.js + ")"), c.opt) << c.js;
  }
  EXPECT_EQ(eval_expr(*rt, "ops.op_test_opt_u64()"), "absent");
}

TEST(HostConversions, I32AndByteViews) {
  auto rt = make_runtime();
  const struct {
    const char* expr;
    const char* expected;
  } cases[] = {
      {"ops.op_test_i32(0.9)", "0"},
      {"ops.op_test_i32(-3.7)", "-3"},
      {"ops.op_test_i32(5n)", "5"},
      {"ops.op_test_i32('0')", "TypeError: expected i32"},
      {"ops.op_test_i32()", "TypeError: expected i32"},
      {"ops.op_test_bytes(new Uint8Array([9, 1, 2, 3, 4]).subarray(1, 3))", "1,2"},
      {"ops.op_test_bytes([1, 2])", "TypeError: expected typed ArrayBufferView"},
      {"ops.op_test_bytes(new Uint16Array(2))", "TypeError: expected typed ArrayBufferView"},
      {"ops.op_test_bytes(new Uint8Array(0))", ""},
      {"ops.op_test_byte_list([300, -5, 3.9, NaN, 257n]) instanceof Uint8Array", "true"},
      {"ops.op_test_byte_list([300, -5, 3.9, NaN, 257n])", "255,0,3,0,1"},
      {"ops.op_test_byte_list(['2'])", "TypeError: expected number, got string"},
      {"ops.op_test_byte_list(new Uint8Array(1))", "TypeError: expected array, got object"},
      {"Array.isArray(ops.op_test_bytes(new Uint8Array([1])))", "true"},
      {"ops.op_test_string(12) + '|' + ops.op_test_string('\\u00e9\\udc00')",
       "|\xC3\xA9\xEF\xBF\xBD"},
      {"ops.op_test_coerce(12)", "12"},
      {"ops.op_test_coerce({toString() { throw new RangeError('no'); }})", "RangeError: no"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_expr(*rt, c.expr), c.expected) << c.expr;
  // The copy is taken at call time: later writes to the view are not seen.
  EXPECT_EQ(eval(*rt, "const a = new Uint8Array([7, 8]); const r = ops.op_test_bytes(a); a[0] = 1;"
                      " String(r)"),
            "7,8");
}

TEST(HostErrors, ClassesAndCodes) {
  auto rt = make_runtime();
  // A script replacing URIError must not change what ops throw.
  rt->execute_script("t.js", "globalThis.URIError = function Fake() {};").value();
  const std::string describe =
      "e => [e.constructor.name, e.message, 'code' in e ? e.code : '-', e instanceof Error].join('|')";
  const struct {
    const char* kind;
    const char* expected;
  } cases[] = {
      {"invalid", "TypeError|bad input|EINVAL|true"},
      {"url", "URIError|empty host|-|true"},
      {"other", "Error|KV get error: boom|-|true"},
  };
  for (const auto& c : cases) {
    const std::string msg = std::string(c.kind) == "invalid" ? "bad input"
                            : std::string(c.kind) == "url"   ? "empty host"
                                                             : "KV get error: boom";
    EXPECT_EQ(eval(*rt, "const d = " + describe + "; try { ops.op_test_fail('" + c.kind + "', '" +
                            msg + "'); 'no throw' } catch (e) { d(e) }"),
              c.expected)
        << c.kind;
    rt->execute_script("t.js", "globalThis.res = null; Brisendal.core.ops.op_test_async_fail('" +
                                   std::string(c.kind) + "', '" + msg + "').catch(e => res = (" +
                                   describe + ")(e));")
        .value();
    ASSERT_TRUE(rt->run_event_loop().ok());
    EXPECT_EQ(eval(*rt, "res"), c.expected) << c.kind;
  }
}

TEST(HostAsync, CompletionFromAnotherThreadAfter50ms) {
  g_later_completed = false;
  auto rt = make_runtime();
  rt->execute_script("t.js", "globalThis.got = 'pending';"
                             "Brisendal.core.ops.op_test_later().then(v => got = v);")
      .value();
  EXPECT_EQ(rt->pending_ops(), 1u);
  ASSERT_TRUE(rt->run_event_loop().ok());
  EXPECT_TRUE(g_later_completed.load());
  EXPECT_EQ(rt->pending_ops(), 0u);
  EXPECT_EQ(eval(*rt, "got"), "done");
}

TEST(HostAsync, TasksOnTheSchedulerAndPollOnce) {
  auto rt = make_runtime();
  rt->execute_script("t.js", "globalThis.seen = [];"
                             "Brisendal.core.ops.op_test_task(20).then(v => seen.push(v));"
                             "Brisendal.core.ops.op_test_task(1).then(v => seen.push(v));")
      .value();
  auto first = rt->poll_event_loop();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), host::PollStatus::Pending);
  ASSERT_TRUE(rt->run_event_loop().ok());
  // Both settle; their order is the timers' business (timers_test.js), not the loop's.
  EXPECT_EQ(eval(*rt, "seen.sort((a, b) => a - b).join()"), "1,20");
}

TEST(HostAsync, AsyncEventLoopOnTheCallersScheduler) {
  boost::asio::io_context io;
  host::RuntimeOptions o;
  o.io = &io;
  auto rt = make_runtime(std::move(o));
  rt->execute_script("t.js", "globalThis.got = 0; Brisendal.core.ops.op_test_task(5).then(v => got = v);"
                             "Brisendal.core.ops.op_test_later().then(v => got += '/' + v);")
      .value();
  bool finished = false;
  boost::asio::co_spawn(io, rt->run_event_loop_async(),
                        [&](std::exception_ptr e, common::Result<void, host::HostError> r) {
                          EXPECT_FALSE(e);
                          EXPECT_TRUE(r.ok());
                          finished = true;
                        });
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(eval(*rt, "got"), "5/done");
}

TEST(HostAsync, DroppingTheRuntimeAbandonsPendingOps) {
  g_later_completed = false;
  {
    auto rt = make_runtime();
    rt->execute_script("t.js", "Brisendal.core.ops.op_test_later(); Brisendal.core.ops.op_test_park();")
        .value();
    EXPECT_FALSE(g_parked.cancelled());
  }
  EXPECT_TRUE(g_parked.cancelled());
  g_parked.resolve(1.0);  // ignored: the isolate is gone
  // The detached completion still ends (into nothing) before the next test starts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!g_later_completed && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(g_later_completed.load());
}

TEST(HostEventLoop, UnhandledRejectionFailsTheTickOnce) {
  auto rt = make_runtime();
  rt->execute_script("t.js", "Promise.reject(new Error('boom'));").value();
  auto r = rt->poll_event_loop();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("Uncaught (in promise) Error: boom", 0), 0u)
      << r.error().message;
  EXPECT_TRUE(rt->poll_event_loop().ok());
  // A rejection handled before the tick ends is not reported.
  rt->execute_script("t.js", "const p = Promise.reject(1); Promise.resolve().then(() => p.catch(() => {}));")
      .value();
  EXPECT_TRUE(rt->run_event_loop().ok());
  // A rejected op promise nobody awaits is reported like any other.
  rt->execute_script("t.js", "Brisendal.core.ops.op_test_async_fail('other', 'lost');").value();
  auto lost = rt->run_event_loop();
  ASSERT_FALSE(lost.ok());
  EXPECT_NE(lost.error().message.find("lost"), std::string::npos);
}

// Promises rejected before their handlers come (as calls refused at once and then awaited
// together): each handler takes its promise out of the unreported ones in one step, in either
// order, so 300,000 of them settle in one pass (a search per handler takes hours at this size);
// the one left without a handler is still the one reported.
TEST(HostEventLoop, ManyRejectionsHandledLaterAndTheOneLeftIsReported) {
  auto rt = make_runtime();
  rt->execute_script("t.js", R"(
    const early = Array.from({ length: 300000 }, (_, i) => Promise.reject(i));
    Promise.all(early).catch(() => {});
    const late = Array.from({ length: 300000 }, (_, i) => Promise.reject(i));
    for (let i = late.length - 1; i > 0; i--) late[i].catch(() => {});)")
      .value();
  auto r = rt->poll_event_loop();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Uncaught (in promise) 0");
  EXPECT_TRUE(rt->poll_event_loop().ok());
}

TEST(HostOpState, TypedSlotsAndMissingEntry) {
  auto rt = make_runtime();
  EXPECT_EQ(eval_expr(*rt, "ops.op_test_state()"),
            "Error: op state entry missing: (anonymous namespace)::Counter");
  rt->op_state().put(Counter{10});
  EXPECT_EQ(eval_expr(*rt, "ops.op_test_state()"), "11");
  rt->op_state().put(Counter{0});  // replaces the first value
  EXPECT_EQ(eval_expr(*rt, "ops.op_test_state()"), "1");
  rt->op_state().put(std::string("tenant"));
  rt->op_state().put(std::string("other"));
  EXPECT_EQ(*rt->op_state().try_borrow<std::string>(), "other");
}

TEST(HostLimits, TerminateFromAnotherThreadThenRunAgain) {
  auto rt = make_runtime();
  host::IsolateHandle handle = rt->isolate_handle();
  std::thread killer([handle] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    handle.terminate();
  });
  auto r = rt->execute_script("t.js", "while (true) {}");
  killer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, host::HostErrorKind::Terminated);
  EXPECT_TRUE(rt->was_terminated());
  // The stop stays in force, for scripts and host reads alike, until it is lifted.
  EXPECT_EQ(rt->execute_script("t.js", "1").error().kind, host::HostErrorKind::Terminated);
  EXPECT_FALSE(rt->with_context([](v8::Isolate*, v8::Local<v8::Context>) { return true; }).ok());
  EXPECT_FALSE(rt->poll_event_loop().ok());
  handle.cancel_pending();
  EXPECT_EQ(rt->execute_script_string("t.js", "String(1 + 1)").value(), "2");
  EXPECT_FALSE(rt->was_terminated());
  // A stop requested while no script runs hits the next script, unless it is dropped first.
  handle.terminate();
  handle.cancel_pending();
  EXPECT_EQ(rt->execute_script_string("t.js", "String(3)").value(), "3");
  handle.terminate();
  EXPECT_FALSE(rt->execute_script("t.js", "1").ok());
  handle.cancel_pending();
  EXPECT_EQ(rt->execute_script_string("t.js", "String(4)").value(), "4");
  rt.reset();
  EXPECT_FALSE(handle.terminate());  // safe after the isolate is gone
  EXPECT_FALSE(handle.alive());
}

// A loop waiting on an op that never settles runs no script V8 could interrupt: a stop from
// another thread still ends it (both loop forms), and the runtime serves on afterwards.
TEST(HostLimits, TerminateEndsALoopWaitingOnOps) {
  boost::asio::io_context io;
  host::RuntimeOptions o;
  o.io = &io;
  auto rt = make_runtime(std::move(o));
  host::IsolateHandle handle = rt->isolate_handle();
  for (bool async_loop : {false, true}) {
    rt->execute_script("t.js", "Brisendal.core.ops.op_test_park().catch(() => {});").value();
    std::thread killer([handle] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      handle.terminate();
    });
    common::Result<void, host::HostError> r = common::Result<void, host::HostError>();
    if (async_loop) {
      r = common::async::block_on_context(io, rt->run_event_loop_async());
    } else {
      r = rt->run_event_loop();
    }
    killer.join();
    ASSERT_FALSE(r.ok()) << async_loop;
    EXPECT_EQ(r.error().kind, host::HostErrorKind::Terminated) << async_loop;
    handle.cancel_pending();
    EXPECT_EQ(rt->execute_script_string("t.js", "String(2 + 3)").value(), "5") << async_loop;
    g_parked = host::Completer();
    ASSERT_TRUE(rt->run_event_loop().ok());  // the abandoned op's rejection is handled
  }
}

TEST(HostLimits, HeapLimitStopsTheScriptNotTheProcess) {
  host::RuntimeOptions o;
  o.heap_limit_bytes = 64u << 20;
  auto rt = make_runtime(std::move(o));
  auto r = rt->execute_script("t.js",
                              "const keep = []; while (true) keep.push(new Array(100000).fill(1.5));");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, host::HostErrorKind::HeapLimit) << r.error().message;
  EXPECT_EQ(rt->execute_script_string("t.js", "String(6 * 7)").value(), "42");
}

// Writes a blob's checksum for its present bytes: Adler-32 from state 0 over everything after the
// checksum field (bytes 8..11, little-endian), as V8 computes it.
void reseal(std::vector<std::uint8_t>& blob) {
  std::uint32_t a = 0, b = 0;
  for (std::size_t i = 12; i < blob.size(); ++i) {
    a = (a + blob[i]) % 65521;
    b = (b + a) % 65521;
  }
  const std::uint32_t sum = (b << 16) | a;
  for (int i = 0; i < 4; ++i) blob[8 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

TEST(HostSnapshot, RoundTripAndDamagedBlobs) {
  std::vector<std::uint8_t> blob;
  {
    host::RuntimeOptions o;
    o.will_snapshot = true;
    o.external_references = test_refs();
    auto rt = make_runtime(std::move(o));
    rt->execute_script("init.js", "globalThis.base = 41; globalThis.f = () => base + 1;"
                                  "globalThis.cached = Brisendal.core.ops.op_test_i32;")
        .value();
    auto taken = host::JsRuntime::take_snapshot(std::move(rt));
    ASSERT_TRUE(taken.ok()) << taken.error().message;
    blob = std::move(taken).value();
  }
  {
    auto valid = host::JsRuntime::validate_snapshot(blob);
    ASSERT_TRUE(valid.ok()) << valid.error().message;
  }
  {
    host::RuntimeOptions o;
    o.startup_snapshot = std::make_shared<const std::vector<std::uint8_t>>(blob);
    o.external_references = test_refs();
    auto rt = make_runtime(std::move(o));
    EXPECT_EQ(rt->execute_script_string("t.js", "String(f()) + ',' + cached(3.5) + ',' +"
                                                "Brisendal.core.ops.op_test_string('s')")
                  .value(),
              "42,3,s");
  }
  auto refused = [&](std::vector<std::uint8_t> bytes) {
    host::RuntimeOptions o;
    o.startup_snapshot = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    o.external_references = test_refs();
    o.extensions.push_back(test_ext());
    auto r = host::JsRuntime::create(std::move(o));
    if (r.ok()) return std::string("accepted");
    EXPECT_EQ(r.error().kind, host::HostErrorKind::InvalidSnapshot);
    return r.error().message;
  };
  // The frame is checked before V8 sees anything: damage anywhere, another build, another V8.
  namespace frame = host::snapshot_frame;
  const auto inner = host::JsRuntime::validate_snapshot(blob).value();
  const std::vector<std::uint8_t> v8_blob(inner.begin(), inner.end());
  const auto digest = common::digest::hash(common::digest::Algorithm::Sha256, v8_blob);
  std::vector<std::uint8_t> flipped = blob;
  flipped[flipped.size() / 2] ^= 0x40;
  // The V8 blob changed after its own checksum was made again: only the frame's digest tells.
  std::vector<std::uint8_t> tampered = v8_blob;
  tampered[tampered.size() / 2] ^= 0x40;
  reseal(tampered);
  // A byte of V8's own version string changed, its checksum and the frame's digest made right
  // again: V8's version check still refuses it.
  std::vector<std::uint8_t> version = v8_blob;
  version[20] ^= 0x01;
  reseal(version);
  std::vector<std::uint8_t> id_flipped = blob;
  id_flipped[12] ^= 0x01;  // inside the build id text
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string expected;
  } cases[] = {
      {"flipped byte", flipped, "invalid startup snapshot: damaged"},
      {"truncated", std::vector<std::uint8_t>(blob.begin(), blob.begin() + blob.size() / 3),
       "invalid startup snapshot: damaged"},
      {"header only", std::vector<std::uint8_t>(blob.begin(), blob.begin() + 20),
       "invalid startup snapshot: damaged"},
      {"tiny", std::vector<std::uint8_t>(10, 0), "invalid startup snapshot: not a snapshot file"},
      {"bare V8 blob", v8_blob, "invalid startup snapshot: not a snapshot file"},
      {"garbage", std::vector<std::uint8_t>(4096, 0x5a),
       "invalid startup snapshot: not a snapshot file"},
      {"build id changed", id_flipped, "invalid startup snapshot: made by another build"},
      {"tampered V8 blob", frame::wrap_with({frame::build_id(), v8::V8::GetVersion(), digest}, tampered),
       "invalid startup snapshot: damaged"},
      {"another build", frame::wrap_with({"0123abcd", v8::V8::GetVersion(), digest}, v8_blob),
       "invalid startup snapshot: made by another build"},
      {"another V8", frame::wrap_with({frame::build_id(), "9.9.9", digest}, v8_blob),
       "invalid startup snapshot: made by another V8 version"},
      {"V8 version byte", frame::wrap(version),
       "invalid startup snapshot: made by a different V8 version"},
      // A frame made again around bytes V8 would refuse still meets V8's own checks first.
      {"framed garbage", frame::wrap(std::vector<std::uint8_t>(4096, 0x5a)),
       "invalid startup snapshot: damaged header"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.bytes), c.expected) << c.name;
}

// Every op the embedded scripts call is on the op table of a runtime with both extensions: an op
// renamed or dropped on one side would otherwise show only as undefined when a script calls it.
TEST(OpTables, EveryOpTheEmbeddedScriptsCallIsPublished) {
  host::RuntimeOptions o;
  o.extensions.push_back(runtime::ops::web_apis::brisendal_web_apis::ext());
  o.extensions.push_back(runtime::ops::platform::brisendal_platform::init());
  auto rt = make_runtime(std::move(o));
  const std::regex op_name(R"(\bop_[a-z0-9_]+)");
  std::set<std::string> called;
  for (const char* script : {"web_apis_init.js", "platform_init.js", "setup_request.js",
                             "setup_stream_request.js", "get_response.js",
                             "get_stream_response.js", "bundle_tail.js"}) {
    const auto source = runtime::js::find_script(script);
    ASSERT_TRUE(source.has_value()) << script;
    for (std::cregex_iterator it(source->data(), source->data() + source->size(), op_name), end;
         it != end; ++it)
      called.insert(it->str());
  }
  EXPECT_TRUE(called.contains("op_fetch") && called.contains("op_kv_get"));  // the scan works
  for (const auto& name : called) EXPECT_EQ(eval(*rt, "typeof ops." + name), "function") << name;
}

}  // namespace
