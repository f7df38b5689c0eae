// JsRuntime: one V8 isolate with one context, its op table, op state and event loop.
// Thread rule: created, used and destroyed on ONE thread (the worker's); only IsolateHandle and
// Completer may be used from other threads. Pending async ops are abandoned when it is dropped.
#pragma once

#include <v8.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.hpp"
#include "common/result.hpp"
#include "runtime/host/extension.hpp"
#include "runtime/host/host_error.hpp"
#include "runtime/host/op_state.hpp"

namespace runtime::host {

// Global object that carries the op table: globalThis.Brisendal.core.ops.
inline constexpr std::string_view k_namespace_global = "Brisendal";

// Startup-snapshot bytes, shared so they outlive every isolate made from them.
using SnapshotBlob = std::shared_ptr<const std::vector<std::uint8_t>>;

// A script text shared by the isolates of the process, in one of the two forms V8 keeps text in:
// one byte per character (Latin-1, so any ASCII text) or UTF-16. Exactly one is set.
struct SharedScriptText {
  std::shared_ptr<const std::string> latin1;
  std::shared_ptr<const std::u16string> utf16;
};

struct RuntimeOptions {
  // Registered in this order (web first, then platform); ops are published on the op table.
  std::vector<Extension> extensions;
  // Create the isolate from these bytes (validated first; a refused blob is an error).
  SnapshotBlob startup_snapshot;
  // Build the runtime for JsRuntime::take_snapshot.
  bool will_snapshot = false;
  // Fixed null-terminated list (runtime::ops::external_references()); required with
  // startup_snapshot or will_snapshot, must be the same list for both. Must outlive the runtime.
  const std::intptr_t* external_references = nullptr;
  // Heap limit of the isolate (0: V8's default). Reaching it stops the running script with
  // HostErrorKind::HeapLimit instead of aborting the process.
  std::size_t heap_limit_bytes = 0;
  // Budget of the isolate's ArrayBuffer backing stores, counted as each one is allocated (0: none).
  // An allocation past it fails in JavaScript with a RangeError.
  std::size_t array_buffer_budget_bytes = 0;
  // Scheduler of the isolate's thread (async op tasks, completions). Null: the runtime owns one.
  // Must outlive the runtime and be run only on the runtime's thread (e.g. the context of the
  // worker thread's SingleThreadScheduler).
  boost::asio::io_context* io = nullptr;
};

// Thread-safe handle of the isolate: terminate the JavaScript it is running from any thread.
// Safe after the runtime is dropped (then it does nothing and returns false).
class IsolateHandle {
 public:
  IsolateHandle() = default;
  // Stops the running script (or, when none runs, the next one that starts). The stop stays in
  // force: every later script, host call into JavaScript and event-loop tick fails as terminated
  // without running anything, until cancel_pending().
  bool terminate() const;
  // Lifts the stop. Isolate thread only, while no script runs.
  void cancel_pending() const;
  bool alive() const;

 private:
  friend class JsRuntime;
  struct Shared;
  explicit IsolateHandle(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

enum class PollStatus { Ready, Pending };

class JsRuntime {
 public:
  static common::Result<std::unique_ptr<JsRuntime>, HostError> create(RuntimeOptions options);
  ~JsRuntime();
  JsRuntime(const JsRuntime&) = delete;
  JsRuntime& operator=(const JsRuntime&) = delete;

  // Runs a classic script under `name` (errors read "name:line:col"); the completion value is
  // dropped. An uncaught exception, termination or heap limit is the error.
  common::Result<void, HostError> execute_script(std::string_view name, std::string_view source);
  // The same, keeping the completion value.
  common::Result<v8::Global<v8::Value>, HostError> execute_script_value(std::string_view name,
                                                                       std::string_view source);
  // As execute_script, with every function of the script compiled before it runs (none waits
  // for its first call to be compiled): for a startup snapshot, which keeps the compiled code.
  common::Result<void, HostError> execute_script_compiled_ahead(std::string_view name,
                                                                std::string_view source);
  // The same, requiring the completion value to be a JavaScript string (error kind Internal
  // with "expected string, got <type>" otherwise).
  common::Result<std::string, HostError> execute_script_string(std::string_view name,
                                                               std::string_view source);
  // As execute_script: compiled with V8 code cache `cache` when given (one V8 rejects is ignored
  // and the source compiled), and kept under `name` so create_code_cache(name) can serialise it
  // later; the completion value goes to `completion` when given. True when the cache was used.
  common::Result<bool, HostError> execute_script_cached(
      std::string_view name, std::string_view source, const std::vector<std::uint8_t>* cache,
      v8::Global<v8::Value>* completion = nullptr);
  // The same for a text kept once per process in the form V8 holds it: each isolate refers to
  // `source` instead of decoding and copying it.
  common::Result<bool, HostError> execute_shared_script_cached(
      std::string_view name, SharedScriptText source, const std::vector<std::uint8_t>* cache,
      v8::Global<v8::Value>* completion = nullptr);
  // The code cache of the script execute_script_cached last ran under `name`, holding every
  // function compiled so far (so taken after a request has run); null when there is none.
  std::shared_ptr<const std::vector<std::uint8_t>> create_code_cache(std::string_view name);

  // Runs fn inside the isolate's scopes and a TryCatch; fn returns false after a failed V8
  // call, and the caught exception (or termination) becomes the error.
  common::Result<void, HostError> with_context(
      const std::function<bool(v8::Isolate*, v8::Local<v8::Context>)>& fn);

  // One tick: run ready scheduler handlers, settle completed async ops, microtask checkpoint,
  // pump V8 platform tasks. Ready when no async op is pending. Errors: termination, heap
  // limit, an exception while settling, and an unhandled promise rejection (policy: a promise
  // still rejected without a handler at the end of a tick fails the tick with
  // "Uncaught (in promise) ..."; it is reported once).
  common::Result<PollStatus, HostError> poll_event_loop();
  // Ticks until no async op is pending, blocking on the scheduler in between (it runs the
  // io_context: do not call from a handler already running on that io_context).
  common::Result<void, HostError> run_event_loop();
  // The same as a coroutine on the runtime's io_context: waits without blocking the thread,
  // so other tasks of the isolate's thread keep running.
  common::async::Task<common::Result<void, HostError>> run_event_loop_async();
  // As run_event_loop_async, but also returns (Pending) as soon as `stop()` is true after a tick,
  // or once `deadline` has passed (a loop kept busy by timers never goes idle).
  common::async::Task<common::Result<PollStatus, HostError>> run_event_loop_until_async(
      std::function<bool()> stop,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Number of async ops not yet settled.
  std::size_t pending_ops() const;

  IsolateHandle isolate_handle() const;
  // True when the last script or tick was stopped by terminate() or the heap limit.
  bool was_terminated() const;

  OpState& op_state();
  boost::asio::io_context& io_context();
  boost::asio::io_context::executor_type executor();
  v8::Isolate* isolate() const;
  // The main context (needs a HandleScope of the caller).
  v8::Local<v8::Context> context() const;

  // Takes the startup snapshot of a runtime made with will_snapshot (no pending ops allowed), in
  // its frame (snapshot_frame.hpp: this binary's build id, the V8 version, a digest). The runtime
  // is consumed. Failure: "Failed to create snapshot: ..." style HostError.
  static common::Result<std::vector<std::uint8_t>, HostError> take_snapshot(
      std::unique_ptr<JsRuntime> runtime);
  // Checks framed bytes before they reach V8: the frame (same build, same V8, digest), then V8's
  // own version check and checksum of the blob inside. Gives that blob.
  static common::Result<std::span<const std::uint8_t>, HostError> validate_snapshot(
      std::span<const std::uint8_t> bytes);

  // The runtime of the isolate an op callback runs in (set at creation, never null inside ops).
  static JsRuntime* from_isolate(v8::Isolate* isolate);

  struct Impl;

 private:
  // execute_script_cached with the V8 string `make_source` gives.
  common::Result<bool, HostError> run_cached(
      std::string_view name, const std::vector<std::uint8_t>* cache,
      v8::Global<v8::Value>* completion,
      const std::function<v8::MaybeLocal<v8::String>(v8::Isolate*)>& make_source);
  // run_cached with the compile options given (a cache, when given, goes with kConsumeCodeCache).
  common::Result<bool, HostError> run_compiled(
      std::string_view name, const std::vector<std::uint8_t>* cache,
      v8::Global<v8::Value>* completion, v8::ScriptCompiler::CompileOptions options,
      const std::function<v8::MaybeLocal<v8::String>(v8::Isolate*)>& make_source);
  explicit JsRuntime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime::host
