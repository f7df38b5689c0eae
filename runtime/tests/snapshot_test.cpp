// Startup snapshots built from bundles: round trip with and without platform ops, the wrapper,
// refused user code, damaged bytes, and the file helpers' messages.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>

#include "common/async/scheduler.hpp"
#include "common/testing/temp_dir.hpp"
#include "runtime/isolate/module_loader.hpp"
#include "runtime/isolate/snapshot.hpp"
#include "runtime/ops/platform/extension.hpp"

namespace {

namespace snapshot = runtime::snapshot;

// Drives one coroutine task to its end on a private io_context and hands back its result, so the
// tests can call the asynchronous file helpers as plain functions.
template <class T>
T run_task(common::async::Task<T> task) {
  boost::asio::io_context io;
  return common::async::block_on_context(io, std::move(task));
}

// The handler reads a top-level constant of the bundle, so a correct answer from a restored
// runtime shows that the closure came through the snapshot along with the function.
const char* k_bundle =
    "const greeting = 'hi';\n"
    "async function handleRequest(req) { return greeting + ' ' + req.url; }\n";

// The check is a search for the name in the text, not a parse: a mere comment that mentions
// handleRequest passes.
TEST(BundleValidatorTest, NeedsTheHandlerName) {
  EXPECT_TRUE(runtime::module_loader::BundleValidator::validate("// handleRequest").ok());
  auto r = runtime::module_loader::BundleValidator::validate("function handle() {}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Invalid bundle format: missing handleRequest export");
}

TEST(SnapshotWrapper, HeadAndTailBytes) {
  const std::string wrapped = snapshot::wrap_snapshot_bundle("handleRequest");
  EXPECT_EQ(wrapped.substr(0, 18), "(function() {\n    ");
  // The head is 18 bytes (13 for the opening, a newline, four spaces), the bundle name is 13, and
  // the tail is 181. A change to the wrapper text must update these counts.
  EXPECT_EQ(wrapped.size(), 18u + 13u + 181u);
  EXPECT_EQ(wrapped.substr(wrapped.size() - 10), "\n    })();");
  // A bundle that never mentions handleRequest comes back unwrapped and unchanged.
  EXPECT_EQ(snapshot::wrap_snapshot_bundle("var x = 1;"), "var x = 1;");
  EXPECT_EQ(snapshot::SnapshotConfig{}.debug(),
            "SnapshotConfig { include_web_apis: true, include_platform_apis: false, "
            "compression_level: 6 }");
}

TEST(SnapshotRoundTrip, WorkerRuntimeAnswersWithoutRunningTheBundleAgain) {
  auto bytes = snapshot::create_snapshot(k_bundle, {});
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  // Both runtimes below start from this one blob. It is shared and const, so neither pass can
  // alter what the other restores.
  auto blob = std::make_shared<const snapshot::SnapshotBytes>(std::move(bytes).value());
  for (bool platform : {false, true}) {
    auto rt = snapshot::create_runtime_from_snapshot(blob, platform);
    ASSERT_TRUE(rt.ok()) << rt.error().message();
    auto& runtime = *rt.value();
    // The handler is reachable as the global __handleRequest, while greeting is undefined because
    // the wrapper's function scope keeps the bundle's own names off the global object.
    EXPECT_EQ(runtime
                  .execute_script_string(
                      "t.js", "[typeof __handleRequest, typeof greeting, typeof Response].join()")
                  .value(),
              "function,undefined,function");
    // Platform ops are published exactly when asked for.
    for (const auto& op : runtime::ops::platform::brisendal_platform::ext().ops) {
      // Entries without a callback have nothing to publish, so they are left out of the check.
      if (!op.callback) continue;
      EXPECT_EQ(runtime
                    .execute_script_string("t.js", "typeof Brisendal.core.ops." +
                                                       std::string(op.name))
                    .value(),
                platform ? "function" : "undefined")
          << op.name;
    }
    // The handler is async, so its answer reaches out through a promise callback. The value is
    // therefore read after the event loop has run; an empty string there would mean the promise
    // never resolved.
    runtime.execute_script("t.js", "globalThis.out = ''; __handleRequest({url: '/x'}).then(v => out = v);")
        .value();
    ASSERT_TRUE(runtime.run_event_loop().ok());
    EXPECT_EQ(runtime.execute_script_string("t.js", "out").value(), "hi /x");
  }
}

TEST(SnapshotRoundTrip, RefusedUserCodeAndDamagedBytes) {
  // This text gets past the name check, since the comment contains handleRequest, but defines no
  // function. The refusal has to come later, when the wrapped code runs.
  auto comment_only = snapshot::create_snapshot("// handleRequest is documented here\n", {});
  ASSERT_FALSE(comment_only.ok());
  EXPECT_EQ(comment_only.error().message().rfind("Failed to execute user code: ", 0), 0u);
  EXPECT_NE(comment_only.error().message().find("Bundle must export a handleRequest function"),
            std::string::npos);

  auto bytes = snapshot::create_snapshot(k_bundle, {}).value();
  // XOR with 0x10 flips exactly one bit, so the byte is sure to differ whatever it held, and the
  // size stays the same.
  bytes[bytes.size() / 2] ^= 0x10;
  auto damaged = snapshot::create_runtime_from_snapshot(
      std::make_shared<const snapshot::SnapshotBytes>(std::move(bytes)), false);
  ASSERT_FALSE(damaged.ok());
  EXPECT_NE(damaged.error().message().find("invalid startup snapshot"), std::string::npos);
}

TEST(SnapshotFiles, SaveReadAndTheirFailures) {
  const common::testing::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  {
    // Each stream is a temporary that closes at the end of its statement, so the contents are on
    // disk before the helpers read them.
    std::ofstream(dir / "server.js") << k_bundle;
    // 0xE9 followed by 't' is not valid UTF-8. The handler name is present, so the refusal comes
    // from reading the text and not from the missing-name check.
    std::ofstream(dir / "latin1.js", std::ios::binary) << "handleRequest \xE9t\xE9";
  }
  auto made = run_task(snapshot::create_snapshot_from_file(dir / "server.js", {}));
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto saved = run_task(snapshot::save_snapshot(made.value(), dir / "server.bin"));
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  // The file holds the snapshot bytes and nothing more, with no header or padding added.
  EXPECT_EQ(std::filesystem::file_size(dir / "server.bin"), made.value().size());

  auto bad_text = run_task(snapshot::create_snapshot_from_file(dir / "latin1.js", {}));
  ASSERT_FALSE(bad_text.ok());
  EXPECT_EQ(bad_text.error().message().rfind("Failed to read bundle file: ", 0), 0u);
  auto missing = run_task(snapshot::create_snapshot_from_file(dir / "missing.js", {}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Failed to read bundle file: No such file or directory");
  // The directory no_dir is never created, so the write fails; saving does not create parent
  // directories.
  auto unwritable = run_task(snapshot::save_snapshot({1, 2}, dir / "no_dir" / "server.bin"));
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().message().rfind("Failed to write snapshot file: ", 0), 0u);
}

}  // namespace

namespace {

// Top levels that never end or never stop allocating: the build stops them at the request limits
// and names the limit, and no snapshot comes out. Then a well-behaved bundle builds as before.
TEST(SnapshotLimits, ScriptsStopAtTheRequestLimitsWithTheLimitNamed) {
  snapshot::SnapshotConfig timed;
  timed.time_limit_ms = 300;
  timed.memory_limit_mb = 64;
  // Without a time limit, so that a slow machine still meets the memory limit first.
  snapshot::SnapshotConfig untimed = timed;
  untimed.time_limit_ms = 0;
  struct Row {
    const char* name;
    std::string code;
    const char* limit;
    // Held by reference, so timed and untimed must outlive the rows; both are locals declared
    // before the table.
    const snapshot::SnapshotConfig& config;
  };
  // The rows reach the limits by different routes. Each tick returns at once, so the timer row is
  // stopped only if the time limit also covers the event loop. In the last row an array of 100000
  // doubles takes about 800 KB, so roughly 80 of them fill 64 MB.
  const Row rows[] = {
      {"endless loop", "for (;;) {}\nfunction handleRequest() {}", "time limit of 300 ms exceeded", timed},
      {"loop inside a getter",
       "const o = { get x() { for (;;) {} } };\nconst y = o.x;\nfunction handleRequest() {}",
       "time limit of 300 ms exceeded", timed},
      {"timers that never end", "function tick() { setTimeout(tick, 1); }\ntick();\nfunction handleRequest() {}",
       "time limit of 300 ms exceeded", timed},
      {"allocation without bound",
       "const kept = [];\nfor (;;) kept.push(new Array(100000).fill(1.5));\nfunction handleRequest() {}",
       "memory limit of 64 MB exceeded", untimed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto built = snapshot::create_snapshot(row.code, row.config);
    ASSERT_FALSE(built.ok());
    // The whole message is compared, so the error must carry the configured number and no stack or
    // script position after it.
    EXPECT_EQ(built.error().to_string(), std::string("Failed to execute user code: ") + row.limit);
  }
  // Built under the same 300 ms and 64 MB after four stopped builds, this shows that a stopped
  // build leaves nothing behind that spoils the next one.
  auto fine = snapshot::create_snapshot("function handleRequest() { return new Response('ok'); }", timed);
  ASSERT_TRUE(fine.ok()) << fine.error().to_string();
  EXPECT_FALSE(fine.value().empty());
}

}  // namespace
