// OpCall: what an op body sees of its JavaScript call (arguments with typed conversions, the
// runtime, the op state), and the async-op plumbing (AsyncOpResult, Completer).
// An OpCall lives only during the JavaScript call, on the isolate's thread; never store it.
#pragma once

#include <v8.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/async/task.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "runtime/host/convert.hpp"
#include "runtime/host/op_error.hpp"
#include "runtime/host/op_state.hpp"

namespace runtime::host {

class JsRuntime;
namespace detail {
struct PendingOps;
struct AsyncCallSlot;
}  // namespace detail

// Thread-safe, move-only handle that settles the promise of one deferred async op.
// complete/resolve/reject may be called from any thread, once; the result is posted to the
// isolate's thread and settled by the event loop. Once the runtime is dropped, completions are
// ignored on purpose (the promise and its isolate are gone) and cancelled() turns true.
// Dropping a Completer that never completed rejects the promise with Error "async op abandoned".
class Completer {
 public:
  Completer() = default;
  Completer(Completer&&) noexcept;
  Completer& operator=(Completer&&) noexcept;
  Completer(const Completer&) = delete;
  Completer& operator=(const Completer&) = delete;
  ~Completer();

  void complete(OpResult result);
  void resolve(OpValue value) { complete(OpResult(std::move(value))); }
  void reject(OpError error) { complete(common::Err(std::move(error))); }
  // Completes with the result `finish` makes on the isolate's thread when the op is settled
  // there (conversions too costly for the completing thread). An exception it throws rejects.
  void complete_with(std::function<OpResult()> finish);

  // True once the runtime is gone: long work (an outbound request) should stop early.
  bool cancelled() const;
  // The same flag as a shareable handle (e.g. for a curl progress callback).
  std::shared_ptr<const std::atomic<bool>> cancel_flag() const;
  bool valid() const { return ops_ != nullptr; }

 private:
  friend class OpCall;
  Completer(std::shared_ptr<detail::PendingOps> ops, std::uint64_t id);
  std::shared_ptr<detail::PendingOps> ops_;
  std::uint64_t id_ = 0;
};

// What an async op body returns. The body always runs at once inside the JavaScript call:
//  - a ready OpResult (value or OpError): the promise is settled before the call returns;
//  - a Task<OpResult>: spawned on the isolate's scheduler; settled by the event loop when done
//    (the task runs on the isolate's thread, so it may use the op state only before its first
//    co_await; copy what you need into the coroutine's locals);
//  - AsyncOpResult::deferred(): the body took call.defer() and hands the Completer to other
//    work that completes it later, from any thread.
// Argument conversion errors returned from the body reject the promise (a pending JavaScript
// exception of kind Exception rejects with that exception).
class AsyncOpResult {
 public:
  struct Deferred {};
  AsyncOpResult(OpResult ready) : v_(std::move(ready)) {}
  template <class G>
  AsyncOpResult(common::Unexpected<G> e) : v_(OpResult(std::move(e))) {}
  template <class U>
    requires std::is_constructible_v<OpValue, U&&> &&
             (!std::is_same_v<std::decay_t<U>, OpResult>) &&
             (!std::is_same_v<std::decay_t<U>, AsyncOpResult>)
  AsyncOpResult(U&& value) : v_(OpResult(OpValue(std::forward<U>(value)))) {}
  AsyncOpResult(common::async::Task<OpResult> task) : v_(std::move(task)) {}
  AsyncOpResult(Deferred) : v_(Deferred{}) {}
  static AsyncOpResult deferred() { return AsyncOpResult(Deferred{}); }

  std::variant<OpResult, common::async::Task<OpResult>, Deferred>& variant() { return v_; }

 private:
  std::variant<OpResult, common::async::Task<OpResult>, Deferred> v_;
};

class OpCall {
 public:
  OpCall(const v8::FunctionCallbackInfo<v8::Value>& info, JsRuntime& runtime,
         detail::AsyncCallSlot* async_slot = nullptr);

  const v8::FunctionCallbackInfo<v8::Value>& info() const { return info_; }
  v8::Isolate* isolate() const { return info_.GetIsolate(); }
  v8::Local<v8::Context> context() const;
  JsRuntime& runtime() const { return runtime_; }
  OpState& state() const;

  int length() const { return info_.Length(); }
  // The i-th argument; undefined when missing.
  v8::Local<v8::Value> arg(int i) const { return info_[i]; }
  bool is_nullish(int i) const { return arg(i)->IsNullOrUndefined(); }
  // True only for the boolean true.
  bool is_true(int i) const { return arg(i)->IsTrue(); }

  // Argument conversions (rules and messages in convert.hpp):
  // a JavaScript string as UTF-8 (unpaired surrogates -> U+FFFD); any other value -> "".
  std::string string_or_empty(int i) const;
  // JavaScript String(value); an exception it throws propagates (OpErrorKind::Exception).
  common::Result<std::string, OpError> string_coerced(int i) const;
  // A JavaScript string, else TypeError "expected string".
  common::Result<std::string, OpError> string(int i) const;
  // Number or BigInt as i32 (fraction dropped), else TypeError "expected i32".
  common::Result<std::int32_t, OpError> i32(int i) const;
  // Copy of exactly the bytes of a Uint8Array view, else "expected typed ArrayBufferView"
  // ("buffer missing" for a view without a usable buffer).
  common::Result<std::vector<std::uint8_t>, OpError> uint8array(int i) const;
  // Number -> integer part, negatives/NaN/-Inf -> 0, >= 2^64 and +Inf -> u64 max; BigInt -> mod
  // 2^64; anything else TypeError "expected integer, got <type>".
  common::Result<std::uint64_t, OpError> u64(int i) const;
  // As u64, with null/undefined/missing -> absent.
  common::Result<std::optional<std::uint64_t>, OpError> optional_u64(int i) const;
  // JSON form of the value (missing -> null); values without one, cycles and nesting deeper
  // than 128 levels give TypeError, and so does a value whose copy would take more of this
  // process than the isolate's heap limit allows it ("value too large to convert").
  common::Result<common::Json, OpError> json(int i) const;
  // As json, copying no more than `budget` allows (see convert::JsonBudget).
  common::Result<common::Json, OpError> json(int i, convert::JsonBudget& budget) const;
  // A plain Array of numbers (each truncated and clamped to 0..255, NaN -> 0; BigInt mod 256).
  common::Result<std::vector<std::uint8_t>, OpError> byte_list(int i) const;

  // Async ops only: takes the Completer of this call's promise (at most once); the body must
  // then return AsyncOpResult::deferred(). The op counts as pending until it completes.
  Completer defer();
  // Sync ops only: the call returns a new pending promise instead of a value; the returned
  // Completer settles it later, from any thread, and it counts as a pending async op until
  // then. The body must return std::monostate (so its return value is left as set). Returns
  // an invalid Completer inside an async op or when V8 cannot make a promise.
  Completer return_promise();

 private:
  const v8::FunctionCallbackInfo<v8::Value>& info_;
  JsRuntime& runtime_;
  detail::AsyncCallSlot* async_slot_;
};

}  // namespace runtime::host
