/*
 * Owns a V8 isolate from creation to disposal, runs scripts in its one context and drives the
 * promises of async ops. Op results arrive in the PendingOps queue, from other threads if need be;
 * poll_event_loop takes them on the isolate's thread, settles their promises, runs microtasks and
 * reports unhandled rejections, and the run_event_loop variants repeat it with waits between.
 * Heap-limit stops and stops requested through IsolateHandle end in termination_error. Snapshots
 * are validated before V8 reads them, and take_snapshot consumes the runtime it serialises.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "runtime/host/buffer_allocator.hpp"
#include "runtime/host/convert.hpp"
#include "runtime/host/runtime_impl.hpp"
#include "runtime/host/snapshot_frame.hpp"
#include "runtime/isolate/v8_platform.hpp"

namespace runtime::host {

namespace {

// Isolate data slots. impl_of in extension.cpp reads the second one by its literal number, so the
// two must change together.
constexpr int k_slot_runtime = 0;
constexpr int k_slot_impl = 1;

// A text too long for V8 becomes the empty string, so callers get a usable handle without a
// failure path of their own.
v8::Local<v8::String> v8_str(v8::Isolate* isolate, std::string_view s) {
  v8::Local<v8::String> out;
  if (!convert::to_v8_string(isolate, s).ToLocal(&out)) out = v8::String::Empty(isolate);
  return out;
}

// Text of any thrown value without running further script when possible.
std::string value_text(v8::Isolate* isolate, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  if (v.IsEmpty()) return "undefined";
  // Reading `stack` or converting the value can run script that throws; such an exception ends
  // here and the next fallback is tried.
  v8::TryCatch inner(isolate);
  v8::Local<v8::String> s;
  if (v->IsObject() && v->IsNativeError()) {
    v8::Local<v8::Value> stack;
    if (v.As<v8::Object>()->Get(ctx, v8_str(isolate, "stack")).ToLocal(&stack) &&
        stack->IsString())
      return convert::utf8(isolate, stack.As<v8::String>());
  }
  if (!v->ToDetailString(ctx).ToLocal(&s)) return "[unprintable value]";
  return convert::utf8(isolate, s);
}

// The largest single object V8 makes (a two-byte string or a FixedArray of 1 GiB) plus slack.
constexpr std::size_t k_unwind_room = (std::size_t{1} << 30) + (std::size_t{64} << 20);

// V8 calls this on the isolate's thread when the heap nears its limit, and takes the return value
// as the new limit. The flag makes termination_error report HeapLimit and not Terminated.
std::size_t near_heap_limit(void* data, std::size_t current, std::size_t /*initial*/) {
  auto* impl = static_cast<JsRuntime::Impl*>(data);
  impl->heap_limit_hit = true;
  impl->isolate->TerminateExecution();
  // The stop takes effect at the script's next interrupt check; until then a builtin may still
  // make one object of any size V8 allows. Too little room there is V8's fatal out-of-memory
  // error, which ends the process: room for the largest object above what the heap holds now.
  // The initial limit comes back once usage falls.
  v8::HeapStatistics stats;
  impl->isolate->GetHeapStatistics(&stats);
  // With a limit of 128 MiB and a heap of 130 MiB, the new limit is 130 + 1088 = 1218 MiB.
  return std::max(current, stats.total_heap_size()) + k_unwind_room;
}

// After each garbage collection: the heap's size for the ArrayBuffer budget it shares.
void after_gc(v8::Isolate* isolate, v8::GCType, v8::GCCallbackFlags, void* data) {
  v8::HeapStatistics stats;
  isolate->GetHeapStatistics(&stats);
  // The allocator belongs to Impl, which outlives the isolate's disposal in ~JsRuntime, so the raw
  // pointer holds for as long as V8 can call back.
  static_cast<BudgetAllocator*>(data)->set_heap_used(stats.used_heap_size());
}

// V8 calls this during the rejection itself, when a handler may still be attached in the same
// turn. The rejection is therefore only recorded here; poll_event_loop judges it after the
// microtasks have run.
void on_promise_reject(v8::PromiseRejectMessage message) {
  v8::Local<v8::Promise> promise = message.GetPromise();
  v8::Isolate* isolate = promise->GetIsolate();
  auto* impl = static_cast<JsRuntime::Impl*>(isolate->GetData(k_slot_impl));
  if (!impl) return;
  switch (message.GetEvent()) {
    case v8::kPromiseRejectWithNoHandler:
      impl->rejections.add(isolate, promise, message.GetValue());
      break;
    case v8::kPromiseHandlerAddedAfterReject:
      impl->rejections.remove(promise);
      break;
    // The remaining events concern promises that were already settled and do not change whether a
    // rejection is handled.
    default: break;
  }
}

// Adler-32 started from state 0, as V8 computes its blob checksum.
std::uint32_t adler32(const std::uint8_t* p, std::size_t n) {
  // The bytes 1, 2 take a through 1, 3 and b through 1, 4, which gives 0x00040003.
  std::uint32_t a = 0, b = 0;
  while (n > 0) {
    // Reducing once per chunk is enough: 5552 bytes of 255, starting from a and b at 65520, bring
    // b to 4294690200, just below 2^32. A longer chunk could overflow and give a wrong sum.
    std::size_t chunk = std::min<std::size_t>(n, 5552);
    n -= chunk;
    while (chunk--) {
      a += *p++;
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return (b << 16) | a;
}

// Snapshot files already checked whole (frame digest and V8 blob checksum), remembered weakly with
// where their V8 blob lies: the bytes are immutable and shared, so one check per loaded file is
// enough, and a freed file's address can never pass as checked.
class CheckedBlobs {
 public:
  std::optional<std::span<const std::uint8_t>> find(const SnapshotBlob& file) {
    // The list is shared by the whole process, and runtimes may be created on several threads at
    // once.
    std::lock_guard lock(mutex_);
    // The comparison is by ownership of the same file, not by content: an equal copy of the bytes
    // is validated again. An expired entry locks to null and so cannot match a live file.
    for (const Entry& e : entries_)
      if (e.file.lock() == file) return e.blob;
    return std::nullopt;
  }
  void add(const SnapshotBlob& file, std::span<const std::uint8_t> blob) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [](const Entry& e) { return e.file.expired(); });
    // Expired entries go first; if 16 live ones remain, the oldest is dropped. The cost of that is
    // one more validation when its file is next used.
    if (entries_.size() >= k_max) entries_.erase(entries_.begin());
    entries_.push_back(Entry{file, blob});
  }

 private:
  struct Entry {
    std::weak_ptr<const std::vector<std::uint8_t>> file;
    // Points into the bytes of `file` without keeping them alive; whoever uses the span must hold
    // the file, as create does through d.snapshot.
    std::span<const std::uint8_t> blob;
  };
  static constexpr std::size_t k_max = 16;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

CheckedBlobs& checked_blobs() {
  static CheckedBlobs* blobs = new CheckedBlobs();  // never destroyed: isolates may outlive exit
  return *blobs;
}

std::uint32_t read_le32(const std::uint8_t* p) {
  // Built byte by byte, so neither the alignment of p nor the host's byte order matters: 01 02 00
  // 00 gives 513.
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

}  // namespace

// --- PendingOps ---

void detail::PendingOps::push(std::uint64_t id, OpResult result) {
  // May be called from any thread. Holding the mutex across the alive test and the wake-up keeps
  // ~JsRuntime from tearing the scheduler down in between.
  std::lock_guard lock(mutex);
  if (!alive) return;  // the runtime and its promises are gone: dropped on purpose
  // The empty function tells poll_event_loop to use the stored result as it is.
  ready.push_back(Ready{id, std::move(result), {}});
  wake_locked();
}

// For results that need the isolate's thread to be built: poll_event_loop calls `finish` there,
// with the context entered, and its return value replaces the placeholder stored here.
void detail::PendingOps::push_finish(std::uint64_t id, std::function<OpResult()> finish) {
  std::lock_guard lock(mutex);
  if (!alive) return;
  ready.push_back(Ready{id, OpResult(OpValue()), std::move(finish)});
  wake_locked();
}

// The caller holds `mutex` and has seen `alive` true; ~JsRuntime clears that flag under the same
// mutex before it destroys its own scheduler, so `io` is still valid here.
void detail::PendingOps::wake_locked() {
  // The handler runs on the isolate's thread, the only one that touches `waiter`.
  boost::asio::post(*io, [self = shared_from_this()] {
    // With no waiter the posted handler still matters: it makes the run_one call in run_event_loop
    // return.
    if (self->waiter) self->waiter->cancel();
  });
}

// --- IsolateHandle ---

bool IsolateHandle::terminate() const {
  if (!s_) return false;
  // ~JsRuntime clears `isolate` under this mutex before it disposes the isolate, so the pointer
  // stays valid for the whole call, even from another thread.
  std::lock_guard lock(s_->mutex);
  if (!s_->isolate) return false;
  s_->isolate->TerminateExecution();
  s_->stop_requested.store(true);
  // A loop waiting for op results runs no script V8 could stop: wake it to see the request.
  if (auto ops = s_->ops.lock()) {
    // Taken while the handle's mutex is held. Code that needs both must keep this order, or two
    // threads could block each other.
    std::lock_guard ops_lock(ops->mutex);
    if (ops->alive) ops->wake_locked();
  }
  return true;
}

// Withdraws V8's own termination request as well as the lasting flag; if either stayed set, the
// next script would still be stopped.
void IsolateHandle::cancel_pending() const {
  if (!s_) return;
  std::lock_guard lock(s_->mutex);
  if (s_->isolate) s_->isolate->CancelTerminateExecution();
  s_->stop_requested.store(false);
}

bool IsolateHandle::alive() const {
  if (!s_) return false;
  // From another thread the answer can be out of date as soon as the lock is released; terminate
  // makes its own check for that reason.
  std::lock_guard lock(s_->mutex);
  return s_->isolate != nullptr;
}

// --- Rejections ---

void detail::Rejections::add(v8::Isolate* isolate, v8::Local<v8::Promise> promise, v8::Local<v8::Value> reason) {
  // order_ keeps the order in which promises were rejected, and by_hash_ holds iterators into it
  // to find one without a scan. The two must change together, and iterators in order_ must survive
  // the erasure of other entries.
  order_.push_back(Entry{v8::Global<v8::Promise>(isolate, promise), v8::Global<v8::Value>(isolate, reason)});
  by_hash_.emplace(promise->GetIdentityHash(), std::prev(order_.end()));
}

void detail::Rejections::remove(v8::Local<v8::Promise> promise) {
  auto [first, last] = by_hash_.equal_range(promise->GetIdentityHash());
  for (auto it = first; it != last; ++it) {
    // Identity hashes can collide, so the promise itself is compared before anything is erased.
    if (it->second->promise != promise) continue;
    // The entry goes first because `it` supplies its iterator; erasing the index entry first would
    // leave `it` invalid.
    order_.erase(it->second);
    by_hash_.erase(it);
    return;
  }
}

void detail::Rejections::clear() {
  by_hash_.clear();
  order_.clear();
}

// --- Impl ---

std::uint64_t JsRuntime::Impl::register_pending(v8::Local<v8::Promise::Resolver> resolver) {
  // The Global keeps the resolver alive while no script refers to it. The entry stays until
  // poll_event_loop settles the op or run_async_op forgets it, and while it exists the loop
  // reports Pending.
  const std::uint64_t id = next_op_id++;
  pending.emplace(id, v8::Global<v8::Promise::Resolver>(isolate, resolver));
  return id;
}

v8::Local<v8::Value> JsRuntime::Impl::make_exception(v8::Local<v8::Context> ctx,
                                                     const OpError& error) {
  v8::Local<v8::String> msg = v8_str(isolate, error.message);
  switch (error.kind) {
    case OpErrorKind::InvalidInput: {
      v8::Local<v8::Value> e = v8::Exception::TypeError(msg);
      static_cast<void>(
          e.As<v8::Object>()->Set(ctx, v8_str(isolate, "code"), v8_str(isolate, "EINVAL")).IsJust());
      return e;
    }
    case OpErrorKind::Url: {
      // Without the saved constructor, or when constructing the error fails, the op still gets a
      // plain Error with the same message.
      if (!uri_error.IsEmpty()) {
        v8::Local<v8::Value> argv[] = {msg};
        v8::Local<v8::Object> e;
        if (uri_error.Get(isolate)->NewInstance(ctx, 1, argv).ToLocal(&e)) return e;
      }
      return v8::Exception::Error(msg);
    }
    case OpErrorKind::ArgType: return v8::Exception::TypeError(msg);
    case OpErrorKind::Range: return v8::Exception::RangeError(msg);
    case OpErrorKind::Other:
    // run_sync_op filters this kind out because its exception is already pending. Coming from
    // settle, it becomes a plain Error with the error's message.
    case OpErrorKind::Exception: break;
  }
  return v8::Exception::Error(msg);
}

// An op without a value resolves to null here, whereas a sync op returns undefined. A result V8
// cannot hold rejects the promise, so the script is not left waiting. False means V8 could not
// carry the settlement out, as during a termination.
bool JsRuntime::Impl::settle(v8::Local<v8::Context> ctx,
                             v8::Local<v8::Promise::Resolver> resolver, OpResult result) {
  if (result.ok()) {
    v8::Local<v8::Value> v;
    if (!convert::from_op_value(isolate, ctx, result.value(), v8::Null(isolate)).ToLocal(&v)) {
      return resolver
          ->Reject(ctx, v8::Exception::RangeError(
                            v8_str(isolate, "op result too large for JavaScript")))
          .FromMaybe(false);
    }
    return resolver->Resolve(ctx, v).FromMaybe(false);
  }
  return resolver->Reject(ctx, make_exception(ctx, result.error())).FromMaybe(false);
}

namespace {

// V8's termination ends with the stopped script; a stop requested through the handle stays in
// force (stop_requested) until cancel_pending(), so tenant code that runs inside a later host
// step (an accessor the host reads) cannot use the stop up and run on.
HostError termination_error(JsRuntime::Impl& d) {
  // Must come before the reset of heap_limit_hit below, which would turn a heap-limit stop into a
  // plain termination.
  HostError e = d.heap_limit_hit ? HostError::heap_limit(d.heap_limit) : HostError::terminated();
  // Without this V8 would refuse to run anything further in the isolate. The `terminated` flag set
  // below stays readable through was_terminated until the next host call clears it.
  d.isolate->CancelTerminateExecution();
  d.heap_limit_hit = false;
  d.terminated = true;
  return e;
}

// True when a stop is in force: the caller returns termination_error without running script.
bool stop_in_force(JsRuntime::Impl& d) { return d.handle->stop_requested.load(); }

// Builds the exception report of a caught exception (or the termination error).
HostError report(JsRuntime::Impl& d, v8::TryCatch& tc, v8::Local<v8::Context> ctx) {
  // Tested first because a terminated script leaves no exception value to describe.
  if (tc.HasTerminated() || d.isolate->IsExecutionTerminating()) return termination_error(d);
  if (!tc.HasCaught()) return HostError::internal("V8 call failed without an exception");
  v8::Isolate* isolate = d.isolate;
  HostError e;
  e.kind = HostErrorKind::Exception;
  v8::Local<v8::Value> exc = tc.Exception();
  {
    // Converting the thrown value can run its own toString, which may throw as well; that second
    // exception stays in here and the first one is reported.
    v8::TryCatch inner(isolate);
    v8::Local<v8::String> s;
    e.exception_text = exc->ToDetailString(ctx).ToLocal(&s) ? convert::utf8(isolate, s)
                                                             : "[unprintable exception]";
    v8::Local<v8::Value> stack;
    // A thrown value that is not an error, such as a string, may have no stack; e.stack then stays
    // empty and the text is used in its place.
    if (tc.StackTrace(ctx).ToLocal(&stack) && stack->IsString())
      e.stack = convert::utf8(isolate, stack.As<v8::String>());
  }
  v8::Local<v8::Message> msg = tc.Message();
  if (!msg.IsEmpty()) {
    e.script_name = convert::utf8_or_empty(isolate, msg->GetScriptResourceName());
    e.line = msg->GetLineNumber(ctx).FromMaybe(0);
    // V8 counts columns from 0. A start column of 16 is reported as 17, and an unknown one, taken
    // as -1, becomes 0.
    e.column = msg->GetStartColumn(ctx).FromMaybe(-1) + 1;
  }
  const std::string& body = e.stack.empty() ? e.exception_text : e.stack;
  e.message = "Uncaught " + body;
  if (!e.script_name.empty()) {
    const std::string loc =
        e.script_name + ":" + std::to_string(e.line) + ":" + std::to_string(e.column);
    // The column is left out of the search, so a stack that names the line at another column still
    // counts as holding the location. A string "x" thrown at bundle.js:4:17 has no stack, so its
    // message gets the location as a second line.
    if (body.find(e.script_name + ":" + std::to_string(e.line)) == std::string::npos)
      e.message += "\n    at " + loc;
  }
  return e;
}

}  // namespace

// --- JsRuntime ---

JsRuntime::JsRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Null once ~JsRuntime has cleared the slot, so callers have to check it.
JsRuntime* JsRuntime::from_isolate(v8::Isolate* isolate) {
  return static_cast<JsRuntime*>(isolate->GetData(k_slot_runtime));
}

// Goes from cheap tests to the costly one: frame, size, header fields, V8 version, then a checksum
// over nearly the whole blob. The returned span covers the V8 blob inside the frame, not the
// framed bytes.
common::Result<std::span<const std::uint8_t>, HostError> JsRuntime::validate_snapshot(
    std::span<const std::uint8_t> framed) {
  auto inner = snapshot_frame::unwrap(framed);
  if (!inner.ok()) return common::Err(HostError::invalid_snapshot(inner.error()));
  const std::span<const std::uint8_t> b = inner.value();
  // Layout of V8's blob header: contexts count, rehashability, checksum (adler32 of all
  // bytes after it), 64-byte version string, offsets. A blob this small cannot be one.
  constexpr std::size_t k_checksum_offset = 8, k_checksummed_from = 12, k_min_size = 1024;
  // Must precede the header reads below, which take bytes 0 to 11 without a bounds check of their
  // own.
  if (b.size() < k_min_size) return common::Err(HostError::invalid_snapshot("too short"));
  // StartupData stores its size as an int, so a larger blob could not be described to V8.
  if (b.size() > static_cast<std::size_t>(INT32_MAX))
    return common::Err(HostError::invalid_snapshot("too large"));
  const std::uint32_t contexts = read_le32(b.data());
  const std::uint32_t rehash = read_le32(b.data() + 4);
  if (contexts == 0 || contexts > 64 || rehash > 1)
    return common::Err(HostError::invalid_snapshot("damaged header"));
  v8::StartupData data{reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size())};
  // V8 ends the process when it is started from a snapshot of another version, so the mismatch has
  // to be found here.
  if (!data.IsValid())
    return common::Err(HostError::invalid_snapshot("made by a different V8 version"));
  // The sum leaves out the first 12 bytes, which hold the checksum itself: for a 2000-byte blob it
  // covers the 1988 bytes from offset 12 on and is compared with the word at offset 8.
  if (adler32(b.data() + k_checksummed_from, b.size() - k_checksummed_from) !=
      read_le32(b.data() + k_checksum_offset))
    return common::Err(HostError::invalid_snapshot("checksum mismatch (damaged)"));
  return b;
}

common::Result<std::unique_ptr<JsRuntime>, HostError> JsRuntime::create(RuntimeOptions o) {
  v8::Platform& platform = v8_platform::ensure_initialized();
  (void)platform;
  auto impl = std::make_unique<Impl>();
  Impl& d = *impl;
  d.owner = std::this_thread::get_id();
  if (o.io) {
    d.io = o.io;
  } else {
    // Used when the caller brings no scheduler. This one is driven by the poll and run methods and
    // destroyed in ~JsRuntime.
    d.owned_io = std::make_unique<boost::asio::io_context>(1);
    d.io = d.owned_io.get();
  }
  // Needed before any op can complete, since wake_locked posts to it.
  d.ops->io = d.io;
  d.heap_limit = o.heap_limit_bytes;

  // V8 stores native callbacks in a snapshot as indexes into this list, so it can neither write
  // nor read one holding ops without it.
  if ((o.startup_snapshot || o.will_snapshot) && !o.external_references)
    return common::Err(HostError::internal("snapshots need the external reference list"));
  if (o.startup_snapshot) {
    // A file that passed before skips validation. One that fails is not remembered, and create
    // returns before any isolate exists.
    auto blob = checked_blobs().find(o.startup_snapshot);
    if (!blob) {
      auto checked = validate_snapshot(*o.startup_snapshot);
      if (!checked.ok()) return common::Err(std::move(checked).error());
      blob = checked.value();
      checked_blobs().add(o.startup_snapshot, *blob);
    }
    d.snapshot = o.startup_snapshot;  // keeps the bytes `blob` points into alive
    // V8 returns to this structure and its bytes after the isolate is made, for instance when it
    // builds the context, so both live in Impl.
    d.startup_data = std::make_unique<v8::StartupData>(
        v8::StartupData{reinterpret_cast<const char*>(blob->data()),
                        static_cast<int>(blob.value().size())});
  }
  BudgetAllocator* budget = nullptr;  // owned by d.allocator
  if (o.will_snapshot) {
    // The creator makes and owns this isolate, so ~JsRuntime disposes of it through the creator.
    // `budget` stays null on this path, and no garbage-collection callback is added.
    d.creator = std::make_unique<v8::SnapshotCreator>(o.external_references, nullptr);
    d.isolate = d.creator->GetIsolate();
  } else {
    v8::Isolate::CreateParams params;
    budget = new BudgetAllocator(o.array_buffer_budget_bytes);
    d.allocator.reset(budget);
    params.array_buffer_allocator = d.allocator.get();
    if (d.startup_data) {
      params.snapshot_blob = d.startup_data.get();
      params.external_references = o.external_references;
    }
    // Zero leaves V8's default limits in place.
    if (d.heap_limit) params.constraints.ConfigureDefaultsFromHeapSize(0, d.heap_limit);
    d.isolate = v8::Isolate::New(params);
  }
  v8::Isolate* isolate = d.isolate;
  // From here the runtime owns Impl, whose address does not change, so `d` stays valid. `rt` is
  // declared before the scopes below: on an early return they close first, and only then does
  // ~JsRuntime dispose of the isolate.
  std::unique_ptr<JsRuntime> rt(new JsRuntime(std::move(impl)));
  isolate->SetData(k_slot_runtime, rt.get());
  isolate->SetData(k_slot_impl, &d);
  if (!d.creator) {
    isolate->AddNearHeapLimitCallback(near_heap_limit, &d);
    // The raised limit returns to the initial one when usage falls below half of it: with a limit
    // of 200 MiB, below 100 MiB.
    isolate->AutomaticallyRestoreInitialHeapLimit(0.5);
  }
  if (budget && budget->budget() != 0) isolate->AddGCEpilogueCallback(after_gc, budget);
  isolate->SetCaptureStackTraceForUncaughtExceptions(true, 16);
  isolate->SetPromiseRejectCallback(on_promise_reject);
  // Microtasks run by themselves when the outermost call into script returns, so promise reactions
  // of a plain script do not wait for a poll.
  isolate->SetMicrotasksPolicy(v8::MicrotasksPolicy::kAuto);
  {
    // From here other threads holding the handle can stop the isolate.
    std::lock_guard lock(d.handle->mutex);
    d.handle->isolate = isolate;
    d.handle->ops = d.ops;
  }

  v8::Isolate::Scope isolate_scope(isolate);
  v8::HandleScope handle_scope(isolate);
  v8::Local<v8::Context> ctx = v8::Context::New(isolate);
  if (ctx.IsEmpty()) return common::Err(HostError::internal("failed to create the context"));
  v8::Context::Scope context_scope(ctx);
  d.context.Reset(isolate, ctx);
  v8::TryCatch tc(isolate);

  // The realm's own URIError, before any script can replace the global.
  v8::Local<v8::Value> uri;
  if (ctx->Global()->Get(ctx, v8_str(isolate, "URIError")).ToLocal(&uri) && uri->IsFunction())
    d.uri_error.Reset(isolate, uri.As<v8::Function>());

  // Op table: globalThis.Brisendal.core.ops (kept when the snapshot already has it).
  auto get_or_make = [&](v8::Local<v8::Object> parent, std::string_view key,
                         v8::Local<v8::Object>& out) -> bool {
    v8::Local<v8::Value> v;
    if (!parent->Get(ctx, v8_str(isolate, key)).ToLocal(&v)) return false;
    // A value already there is kept if it is an object; undefined or any primitive is replaced by
    // a new object.
    if (v->IsObject()) {
      out = v.As<v8::Object>();
      return true;
    }
    out = v8::Object::New(isolate);
    return parent->Set(ctx, v8_str(isolate, key), out).FromMaybe(false);
  };
  v8::Local<v8::Object> ns, core, ops;
  if (!get_or_make(ctx->Global(), k_namespace_global, ns) || !get_or_make(ns, "core", core) ||
      !get_or_make(core, "ops", ops))
    return common::Err(report(d, tc, ctx));
  for (const Extension& ext : o.extensions) {
    for (const OpDecl& op : ext.ops) {
      if (!op.callback) continue;
      v8::Local<v8::Function> fn;
      // The last argument makes `new` on an op throw, since ops are not constructors.
      if (!v8::Function::New(ctx, op.callback, v8::Local<v8::Value>(), 0,
                             v8::ConstructorBehavior::kThrow)
               .ToLocal(&fn))
        return common::Err(report(d, tc, ctx));
      v8::Local<v8::String> name = v8_str(isolate, op.name);
      fn->SetName(name);
      // Replaces a function of the same name that came with the snapshot; of two ops with one
      // name, the later one wins.
      if (!ops->Set(ctx, name, fn).FromMaybe(false)) return common::Err(report(d, tc, ctx));
    }
  }
  for (const Extension& ext : o.extensions)
    if (ext.init_state) ext.init_state(d.state);
  return rt;
}

JsRuntime::~JsRuntime() {
  Impl& d = *impl_;
  {
    // Once `alive` is false, completions from other threads are dropped in push. That matters with
    // a borrowed scheduler, whose tasks can outlive this runtime.
    std::lock_guard lock(d.ops->mutex);
    d.ops->alive = false;
    d.ops->cancel->store(true);
    d.ops->waiter = nullptr;
    d.ops->ready.clear();
  }
  // Pending op tasks of an owned scheduler are destroyed here, before the isolate.
  d.owned_io.reset();
  {
    // Waits for a terminate call in progress; later ones find null and return false without
    // touching the isolate.
    std::lock_guard lock(d.handle->mutex);
    d.handle->isolate = nullptr;
  }
  // Op state goes while the isolate still exists, in case something stored there refers to it.
  d.state.clear();
  // After take_snapshot the handles are already released, so the isolate need not be entered
  // again. Otherwise every Global must be reset before the isolate is disposed of.
  if (!d.snapshotted) {
    v8::Isolate::Scope isolate_scope(d.isolate);
    v8::HandleScope handle_scope(d.isolate);
    d.pending.clear();
    d.rejections.clear();
    d.uri_error.Reset();
    d.cached_scripts.clear();
    d.context.Reset();
  }
  d.isolate->SetData(k_slot_runtime, nullptr);
  d.isolate->SetData(k_slot_impl, nullptr);
  if (d.creator) {
    d.creator.reset();  // disposes its isolate
  } else {
    d.isolate->Dispose();
  }
  v8_platform::isolate_disposed(d.isolate);
}

// Returns the completion value as a Global, because local handles end with the scope inside this
// method.
common::Result<v8::Global<v8::Value>, HostError> JsRuntime::execute_script_value(
    std::string_view name, std::string_view source) {
  Impl& d = *impl_;
  d.terminated = false;
  // A stop requested between two calls ends this one before any script runs, and goes on doing so
  // until cancel_pending.
  if (stop_in_force(d)) return common::Err(termination_error(d));
  v8::Isolate* isolate = d.isolate;
  v8::Isolate::Scope isolate_scope(isolate);
  v8::HandleScope handle_scope(isolate);
  v8::Local<v8::Context> ctx = d.context.Get(isolate);
  v8::Context::Scope context_scope(ctx);
  v8::TryCatch tc(isolate);
  v8::Local<v8::String> src;
  if (!convert::to_v8_string(isolate, source).ToLocal(&src))
    return common::Err(HostError::internal("script " + std::string(name) + " is too large"));
  v8::ScriptOrigin origin(isolate, v8_str(isolate, name));
  v8::Local<v8::Script> script;
  if (!v8::Script::Compile(ctx, src, &origin).ToLocal(&script))
    return common::Err(report(d, tc, ctx));
  v8::Local<v8::Value> result;
  if (!script->Run(ctx).ToLocal(&result)) return common::Err(report(d, tc, ctx));
  // A script can finish after the stop was requested but before V8 acted on it. Its value is
  // discarded, and the request is cleared so that it does not hit the next call.
  if (d.heap_limit_hit || isolate->IsExecutionTerminating())
    return common::Err(termination_error(d));
  return v8::Global<v8::Value>(isolate, result);
}

namespace {

// A script text shared by the isolates of the process; each isolate's string holds one reference
// to it for as long as V8 keeps the string.
template <class Text, class Base, class Char>
class SharedExternal final : public Base {
 public:
  // Takes a share of the text without copying the characters into V8's heap. The text must not
  // change while any isolate uses it.
  explicit SharedExternal(std::shared_ptr<const Text> text) : text_(std::move(text)) {}
  const Char* data() const override { return reinterpret_cast<const Char*>(text_->data()); }
  std::size_t length() const override { return text_->size(); }

 private:
  // V8 deletes the resource when it drops the string, which gives this reference back; the last
  // holder frees the text.
  std::shared_ptr<const Text> text_;
};
using SharedOneByte =
    SharedExternal<std::string, v8::String::ExternalOneByteStringResource, char>;
using SharedTwoByte =
    SharedExternal<std::u16string, v8::String::ExternalStringResource, std::uint16_t>;

}  // namespace

common::Result<bool, HostError> JsRuntime::execute_shared_script_cached(
    std::string_view name, SharedScriptText source, const std::vector<std::uint8_t>* cache,
    v8::Global<v8::Value>* completion) {
  return run_cached(name, cache, completion, [&](v8::Isolate* isolate) {
    // A text over V8's length limit is passed by, and if neither form fits, the empty result
    // becomes the "too large" error in run_compiled.
    constexpr auto k_max = static_cast<std::size_t>(v8::String::kMaxLength);
    // The one-byte form is tried first, as it takes half the memory per character. Moving out of
    // `source` is allowed because run_compiled calls this function once.
    if (source.latin1 && source.latin1->size() <= k_max)
      return v8::String::NewExternalOneByte(isolate, new SharedOneByte(std::move(source.latin1)));
    if (source.utf16 && source.utf16->size() <= k_max)
      return v8::String::NewExternalTwoByte(isolate, new SharedTwoByte(std::move(source.utf16)));
    return v8::MaybeLocal<v8::String>();
  });
}

common::Result<bool, HostError> JsRuntime::execute_script_cached(
    std::string_view name, std::string_view source, const std::vector<std::uint8_t>* cache,
    v8::Global<v8::Value>* completion) {
  // Unlike the shared variant, this converts the UTF-8 source into a string of the isolate's own.
  return run_cached(name, cache, completion, [&](v8::Isolate* isolate) {
    return convert::to_v8_string(isolate, source);
  });
}

common::Result<bool, HostError> JsRuntime::run_cached(
    std::string_view name, const std::vector<std::uint8_t>* cache,
    v8::Global<v8::Value>* completion,
    const std::function<v8::MaybeLocal<v8::String>(v8::Isolate*)>& make_source) {
  // Consuming is requested only with a cache at hand, as V8 expects cached data with that option.
  const auto options =
      cache ? v8::ScriptCompiler::kConsumeCodeCache : v8::ScriptCompiler::kNoCompileOptions;
  return run_compiled(name, cache, completion, options, make_source);
}

// Common path of the cached and the compiled-ahead runs. The result tells whether the cache was
// used; `completion` is written only after a successful run.
common::Result<bool, HostError> JsRuntime::run_compiled(
    std::string_view name, const std::vector<std::uint8_t>* cache,
    v8::Global<v8::Value>* completion, v8::ScriptCompiler::CompileOptions options,
    const std::function<v8::MaybeLocal<v8::String>(v8::Isolate*)>& make_source) {
  Impl& d = *impl_;
  d.terminated = false;
  if (stop_in_force(d)) return common::Err(termination_error(d));
  v8::Isolate* isolate = d.isolate;
  v8::Isolate::Scope isolate_scope(isolate);
  v8::HandleScope handle_scope(isolate);
  v8::Local<v8::Context> ctx = d.context.Get(isolate);
  v8::Context::Scope context_scope(ctx);
  v8::TryCatch tc(isolate);
  v8::Local<v8::String> src;
  if (!make_source(isolate).ToLocal(&src))
    return common::Err(HostError::internal("script " + std::string(name) + " is too large"));
  v8::ScriptOrigin origin(isolate, v8_str(isolate, name));
  // The source owns the cached data object; V8 reads the bytes, which stay with the caller.
  v8::ScriptCompiler::Source script_source(
      src, origin,
      cache ? new v8::ScriptCompiler::CachedData(cache->data(), static_cast<int>(cache->size()))
            : nullptr);
  v8::Local<v8::Script> script;
  if (!v8::ScriptCompiler::Compile(ctx, &script_source, options).ToLocal(&script))
    return common::Err(report(d, tc, ctx));
  // V8 rejects a cache that does not fit its version, flags or source and compiles from the source
  // instead. That is no failure: the script runs and the result is false, as it is without a
  // cache.
  const bool used = cache && !script_source.GetCachedData()->rejected;
  // Kept before the run, so create_code_cache finds the script even if running it throws. The
  // unbound form carries the compiled code without tying it to a context.
  v8::Global<v8::UnboundScript> unbound(isolate, script->GetUnboundScript());
  // One script is kept per name: running another source under the same name replaces it, and a
  // later code cache belongs to the newer one.
  auto kept = std::find_if(d.cached_scripts.begin(), d.cached_scripts.end(),
                           [&](const auto& entry) { return entry.first == name; });
  if (kept != d.cached_scripts.end())
    kept->second = std::move(unbound);
  else
    d.cached_scripts.emplace_back(std::string(name), std::move(unbound));
  v8::Local<v8::Value> result;
  if (!script->Run(ctx).ToLocal(&result)) return common::Err(report(d, tc, ctx));
  if (d.heap_limit_hit || isolate->IsExecutionTerminating())
    return common::Err(termination_error(d));
  if (completion) completion->Reset(isolate, result);
  return used;
}

// Null when no script of that name went through run_compiled, when a termination is pending, or
// when V8 gives no data. Called after the script ran, the cache can also hold functions that were
// compiled on first use.
std::shared_ptr<const std::vector<std::uint8_t>> JsRuntime::create_code_cache(
    std::string_view name) {
  Impl& d = *impl_;
  if (d.isolate->IsExecutionTerminating()) return nullptr;
  auto kept = std::find_if(d.cached_scripts.begin(), d.cached_scripts.end(),
                           [&](const auto& entry) { return entry.first == name; });
  if (kept == d.cached_scripts.end()) return nullptr;
  v8::Isolate::Scope isolate_scope(d.isolate);
  v8::HandleScope handle_scope(d.isolate);
  std::unique_ptr<v8::ScriptCompiler::CachedData> data(
      v8::ScriptCompiler::CreateCodeCache(kept->second.Get(d.isolate)));
  if (!data || data->length <= 0) return nullptr;
  // Copies the bytes, because `data` frees V8's buffer on return.
  return std::make_shared<const std::vector<std::uint8_t>>(data->data, data->data + data->length);
}

common::Result<void, HostError> JsRuntime::execute_script_compiled_ahead(
    std::string_view name, std::string_view source) {
  // Compiles every function up front and not at its first call, so a code cache made from this
  // script does not depend on which functions ran.
  auto r = run_compiled(name, nullptr, nullptr, v8::ScriptCompiler::kEagerCompile,
                        [&](v8::Isolate* isolate) { return convert::to_v8_string(isolate, source); });
  if (!r.ok()) return common::Err(std::move(r).error());
  return {};
}

common::Result<void, HostError> JsRuntime::execute_script(std::string_view name,
                                                          std::string_view source) {
  auto r = execute_script_value(name, source);
  if (!r.ok()) return common::Err(std::move(r).error());
  return {};
}

common::Result<std::string, HostError> JsRuntime::execute_script_string(std::string_view name,
                                                                        std::string_view source) {
  auto r = execute_script_value(name, source);
  if (!r.ok()) return common::Err(std::move(r).error());
  v8::Isolate* isolate = impl_->isolate;
  // The scopes inside execute_script_value closed when it returned, so the isolate is entered
  // again to open the Global.
  v8::Isolate::Scope isolate_scope(isolate);
  v8::HandleScope handle_scope(isolate);
  v8::Local<v8::Value> v = r.value().Get(isolate);
  // Any other type is an error and is not coerced, since String(value) could run script.
  if (!v->IsString())
    return common::Err(HostError::internal("expected string, got " + convert::type_name(v)));
  return convert::utf8(isolate, v.As<v8::String>());
}

// Runs `fn` with isolate, handle scope and context entered. `fn` returns false when a V8 call
// failed, and leaves the exception pending for the report.
common::Result<void, HostError> JsRuntime::with_context(
    const std::function<bool(v8::Isolate*, v8::Local<v8::Context>)>& fn) {
  Impl& d = *impl_;
  d.terminated = false;
  if (stop_in_force(d)) return common::Err(termination_error(d));
  v8::Isolate* isolate = d.isolate;
  v8::Isolate::Scope isolate_scope(isolate);
  v8::HandleScope handle_scope(isolate);
  v8::Local<v8::Context> ctx = d.context.Get(isolate);
  v8::Context::Scope context_scope(ctx);
  v8::TryCatch tc(isolate);
  const bool ok = fn(isolate, ctx);
  // An exception counts even if `fn` returned true. False without one gives the internal error "V8
  // call failed without an exception".
  if (!ok || tc.HasCaught() || tc.HasTerminated()) return common::Err(report(d, tc, ctx));
  if (d.heap_limit_hit || isolate->IsExecutionTerminating())
    return common::Err(termination_error(d));
  return {};
}

// One round: run ready handlers, settle finished ops, run microtasks and platform tasks, then look
// for unhandled rejections. Ready means no op promise is waiting; Pending means the caller should
// wait for a completion and poll again.
common::Result<PollStatus, HostError> JsRuntime::poll_event_loop() {
  Impl& d = *impl_;
  d.terminated = false;
  if (stop_in_force(d)) return common::Err(termination_error(d));
  // Inside a handler of this scheduler its loop is already running, so the remaining handlers get
  // their turn when this one returns or suspends.
  if (!d.io->get_executor().running_in_this_thread()) {
    // An io_context that ran out of work stays stopped, and poll would do nothing until it is
    // restarted.
    if (d.io->stopped()) d.io->restart();
    d.io->poll();
  }
  v8::Isolate* isolate = d.isolate;
  v8::Isolate::Scope isolate_scope(isolate);
  v8::HandleScope handle_scope(isolate);
  v8::Local<v8::Context> ctx = d.context.Get(isolate);
  v8::Context::Scope context_scope(ctx);
  std::deque<detail::PendingOps::Ready> ready;
  {
    std::lock_guard lock(d.ops->mutex);
    // Takes the whole batch and releases the lock before any script runs: script settled below may
    // start ops that complete at once, and their push needs the same mutex.
    ready.swap(d.ops->ready);
  }
  {
    v8::TryCatch tc(isolate);
    for (auto& [id, result, finish] : ready) {
      auto it = d.pending.find(id);
      if (it == d.pending.end()) continue;  // settled already (e.g. a ready result won)
      v8::Local<v8::Promise::Resolver> resolver = it->second.Get(isolate);
      // Erased before settling, so the op no longer counts as pending for any code that the
      // settlement runs.
      d.pending.erase(it);
      if (finish) {
        // An exception from `finish` rejects this op's promise; the other results of the batch are
        // still settled.
        try {
          result = finish();
        } catch (const std::exception& e) {
          result = common::Err(OpError::other(e.what()));
        }
      }
      d.settle(ctx, resolver, std::move(result));
      if (tc.HasTerminated()) break;
    }
    // Runs the reactions still queued before rejections are judged, so a handler attached by one
    // of them counts.
    if (!tc.HasTerminated() && !isolate->IsExecutionTerminating())
      isolate->PerformMicrotaskCheckpoint();
    if (tc.HasTerminated() || d.heap_limit_hit || isolate->IsExecutionTerminating())
      return common::Err(termination_error(d));
    if (tc.HasCaught()) return common::Err(report(d, tc, ctx));
  }
  // Runs V8's foreground tasks until none is left. They may reject promises too, so this comes
  // before the check below.
  while (v8_platform::pump_message_loop(isolate)) {
  }
  // Reports the first recorded reason and forgets the rest, so the next poll does not fail again
  // over the same batch.
  if (!d.rejections.empty()) {
    v8::Local<v8::Value> reason = d.rejections.first_reason(isolate);
    d.rejections.clear();
    HostError e;
    e.kind = HostErrorKind::Exception;
    e.exception_text = value_text(isolate, ctx, reason);
    e.message = "Uncaught (in promise) " + e.exception_text;
    return common::Err(std::move(e));
  }
  // With three ops started and two settled in this round, one entry remains and the answer is
  // Pending.
  return d.pending.empty() ? PollStatus::Ready : PollStatus::Pending;
}

common::Result<void, HostError> JsRuntime::run_event_loop() {
  Impl& d = *impl_;
  // Waiting here would block the very handler that the scheduler has to finish, hence the refusal.
  if (d.io->get_executor().running_in_this_thread())
    return common::Err(HostError::internal(
        "run_event_loop called from a handler of its own scheduler; use run_event_loop_async"));
  // Keeps run_one waiting when the scheduler has nothing queued, as when an op is finishing on
  // another thread. Without it run_one would return at once and the loop would spin.
  auto guard = boost::asio::make_work_guard(*d.io);
  for (;;) {
    auto r = poll_event_loop();
    if (!r.ok()) return common::Err(std::move(r).error());
    if (r.value() == PollStatus::Ready) return {};
    {
      std::lock_guard lock(d.ops->mutex);
      // A result arrived after the poll took its batch; handle it now and do not wait.
      if (!d.ops->ready.empty()) continue;
    }
    if (d.handle->stop_requested.load()) return common::Err(termination_error(d));
    if (d.io->stopped()) d.io->restart();
    d.io->run_one();  // a task step, or the wake-up posted by a completion
  }
}

common::async::Task<common::Result<void, HostError>> JsRuntime::run_event_loop_async() {
  auto r = co_await run_event_loop_until_async({});
  if (!r.ok()) co_return common::Err(std::move(r).error());
  co_return common::Result<void, HostError>();
}

// Polls until nothing is pending, `stop` returns true or the deadline passes; the last two give
// Pending. Finished work wins: if the poll finds nothing left, the answer is Ready even after the
// deadline.
common::async::Task<common::Result<PollStatus, HostError>> JsRuntime::run_event_loop_until_async(
    std::function<bool()> stop, std::optional<std::chrono::steady_clock::time_point> deadline) {
  Impl& d = *impl_;
  // Serves as a wake-up signal as much as a clock: wake_locked cancels it when an op completes or
  // a stop is requested.
  boost::asio::steady_timer timer(*d.io);
  // The op table's wake-up points at `timer` only while this frame waits on it: cleared however
  // the wait ends (woken, cancelled, or the frame destroyed), so a later op completion never
  // touches a timer that is gone. Holds the op table, not the runtime, which may go first.
  struct WaiterReset {
    std::shared_ptr<detail::PendingOps> ops;
    ~WaiterReset() { ops->waiter = nullptr; }
  } waiter_reset{d.ops};
  for (;;) {
    auto r = poll_event_loop();
    if (!r.ok()) co_return common::Err(std::move(r).error());
    if (r.value() == PollStatus::Ready) co_return PollStatus::Ready;
    if (stop && stop()) co_return PollStatus::Pending;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return PollStatus::Pending;
    {
      std::lock_guard lock(d.ops->mutex);
      if (!d.ops->ready.empty()) continue;
    }
    // Stopped while no script ran (a handler awaiting a long timer or a slow op).
    if (d.handle->stop_requested.load()) co_return common::Err(termination_error(d));
    // A caller that cancelled the wait gets an error instead of an exception from the next wait.
    auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != boost::asio::cancellation_type::none)
      co_return common::Err(HostError::internal("event loop wait cancelled"));
    // Without a deadline the timer does not expire in practice, and the wait ends by cancellation.
    timer.expires_at(deadline.value_or(boost::asio::steady_timer::time_point::max()));
    // No wake-up is lost between the queue check and this line: the cancelling handler runs on
    // this same thread, so it cannot start before the coroutine suspends in the wait.
    d.ops->waiter = &timer;
    boost::system::error_code ec;
    // A cancelled wait is the normal wake-up, so its error goes into `ec` and not into an
    // exception. The code is not examined, because the next round polls and finds the cause
    // itself.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    d.ops->waiter = nullptr;
  }
}

std::size_t JsRuntime::pending_ops() const { return impl_->pending.size(); }
IsolateHandle JsRuntime::isolate_handle() const { return IsolateHandle(impl_->handle); }
bool JsRuntime::was_terminated() const { return impl_->terminated; }
OpState& JsRuntime::op_state() { return impl_->state; }
boost::asio::io_context& JsRuntime::io_context() { return *impl_->io; }
boost::asio::io_context::executor_type JsRuntime::executor() { return impl_->io->get_executor(); }
v8::Isolate* JsRuntime::isolate() const { return impl_->isolate; }
// Returns a local handle, so the caller needs a HandleScope open on the isolate's thread.
v8::Local<v8::Context> JsRuntime::context() const {
  return impl_->context.Get(impl_->isolate);
}

// Consumes the runtime: it is destroyed on return, on failure as well. The order is fixed: choose
// the default context, release the handles, detach the stop handle, then serialise.
common::Result<std::vector<std::uint8_t>, HostError> JsRuntime::take_snapshot(
    std::unique_ptr<JsRuntime> runtime) {
  Impl& d = *runtime->impl_;
  if (!d.creator) return common::Err(HostError::internal("runtime was not built for snapshots"));
  // A waiting promise is tied to native work that a snapshot cannot carry, so a runtime that loads
  // it could not settle that promise.
  if (!d.pending.empty())
    return common::Err(HostError::internal("async ops still pending at snapshot time"));
  {
    // The block closes the handle scope before CreateBlob, which V8 does not allow inside one.
    v8::Isolate::Scope isolate_scope(d.isolate);
    v8::HandleScope handle_scope(d.isolate);
    // Makes this context, with its op table and everything the scripts set up, the one
    // Context::New starts from when the snapshot is loaded.
    d.creator->SetDefaultContext(d.context.Get(d.isolate));
    // Every persistent handle must be gone before the heap is serialised.
    d.pending.clear();
    d.rejections.clear();
    d.uri_error.Reset();
    d.cached_scripts.clear();
    d.context.Reset();
  }
  {
    std::lock_guard lock(d.handle->mutex);
    d.handle->isolate = nullptr;
  }
  // Tells ~JsRuntime to skip its handle cleanup, whether or not the serialisation below succeeds.
  d.snapshotted = true;
  // Keeping function code spares a runtime started from the snapshot from compiling those
  // functions again.
  v8::StartupData blob =
      d.creator->CreateBlob(v8::SnapshotCreator::FunctionCodeHandling::kKeep);
  if (!blob.data || blob.raw_size <= 0) {
    delete[] blob.data;
    return common::Err(HostError::internal("V8 produced no snapshot"));
  }
  // Copies the blob into the frame that validate_snapshot unwraps on loading; V8's buffer belongs
  // to the caller and is freed right after.
  std::vector<std::uint8_t> out = snapshot_frame::wrap(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(blob.data), static_cast<std::size_t>(blob.raw_size)));
  delete[] blob.data;
  return out;
}

}  // namespace runtime::host
