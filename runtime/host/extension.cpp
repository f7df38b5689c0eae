/*
 * Carries each op call from V8 into its C++ body and brings the outcome back to script. A sync
 * op's result becomes the return value or a pending exception before the callback ends. An async
 * op's call hands back a promise first; a ready result settles it at once, while a later one is
 * queued in PendingOps under an id that the runtime's event loop looks up. Both entry points turn
 * C++ exceptions into JavaScript errors, so none unwinds through V8's frames.
 */
#include "runtime/host/extension.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <optional>

#include "runtime/host/convert.hpp"
#include "runtime/host/runtime_impl.hpp"

namespace runtime::host {

namespace {

// Slot 1 must match k_slot_impl in js_runtime.cpp. ~JsRuntime sets the slot to null before the
// isolate goes, which is why callers test the result.
JsRuntime::Impl* impl_of(v8::Isolate* isolate) {
  return static_cast<JsRuntime::Impl*>(isolate->GetData(1));
}

void throw_error(v8::Isolate* isolate, const std::string& text) {
  v8::Local<v8::String> msg;
  if (!convert::to_v8_string(isolate, text).ToLocal(&msg)) msg = v8::String::Empty(isolate);
  isolate->ThrowException(v8::Exception::Error(msg));
}

// Rethrows the exception in flight to find its type, so it may be called only from inside a catch
// handler; elsewhere the bare throw would end the process.
std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string("internal error in op: ") + e.what();
  } catch (...) {
    return "internal error in op";
  }
}

// Settles nothing itself: the result is queued, and poll_event_loop settles the promise later with
// the isolate and context entered.
common::async::Task<void> run_op_task(common::async::Task<OpResult> task,
                                      std::shared_ptr<detail::PendingOps> ops, std::uint64_t id) {
  OpResult r = co_await std::move(task);
  ops->push(id, std::move(r));
}

}  // namespace

void detail::run_sync_op(const v8::FunctionCallbackInfo<v8::Value>& info, SyncOpFn body) noexcept {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope scope(isolate);
  JsRuntime* rt = JsRuntime::from_isolate(isolate);
  JsRuntime::Impl* impl = impl_of(isolate);
  if (!rt || !impl) return throw_error(isolate, "op called outside its runtime");
  try {
    OpCall call(info, *rt);
    OpResult r = body(call);
    v8::Local<v8::Context> ctx = isolate->GetCurrentContext();
    if (r.ok()) {
      // V8's return value starts out as undefined, so an op without a value needs no conversion.
      if (std::holds_alternative<std::monostate>(r.value())) return;
      v8::Local<v8::Value> v;
      if (!convert::from_op_value(isolate, ctx, r.value(), v8::Undefined(isolate)).ToLocal(&v))
        return throw_error(isolate, "op result too large for JavaScript");
      info.GetReturnValue().Set(v);
    } else if (r.error().kind != OpErrorKind::Exception) {
      isolate->ThrowException(impl->make_exception(ctx, r.error()));
    }
    // OpErrorKind::Exception: the exception thrown inside the op is still pending.
  } catch (...) {
    throw_error(isolate, current_exception_text());
  }
}

void detail::run_async_op(const v8::FunctionCallbackInfo<v8::Value>& info,
                          AsyncOpFn body) noexcept {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope scope(isolate);
  JsRuntime* rt = JsRuntime::from_isolate(isolate);
  JsRuntime::Impl* impl = impl_of(isolate);
  if (!rt || !impl) return throw_error(isolate, "op called outside its runtime");
  v8::Local<v8::Context> ctx = isolate->GetCurrentContext();
  v8::Local<v8::Promise::Resolver> resolver;
  // An empty resolver means V8 already has an exception or a termination pending, so returning
  // lets it reach the script.
  if (!v8::Promise::Resolver::New(ctx).ToLocal(&resolver)) return;
  info.GetReturnValue().Set(resolver->GetPromise());
  AsyncCallSlot slot{resolver, std::nullopt};
  // An entry left in `pending` after its promise was settled would keep poll_event_loop answering
  // Pending.
  auto forget_deferred = [&] {
    if (slot.deferred_id) impl->pending.erase(*slot.deferred_id);  // its Completer is ignored
  };
  try {
    std::optional<AsyncOpResult> out;
    {
      // Catches what script called by the body throws, so the caller sees a rejected promise and
      // not a synchronous throw.
      v8::TryCatch tc(isolate);
      OpCall call(info, *rt, &slot);
      out.emplace(body(call));
      if (tc.HasCaught() || tc.HasTerminated()) {
        forget_deferred();
        // A termination must go on unwinding the script and so cannot become a rejection.
        if (tc.HasTerminated() || !tc.CanContinue()) {
          tc.ReThrow();
          return;
        }
        v8::Local<v8::Value> exc = tc.Exception();
        tc.Reset();
        static_cast<void>(resolver->Reject(ctx, exc).IsJust());
        return;
      }
    }
    auto& v = out->variant();
    if (auto* ready = std::get_if<OpResult>(&v)) {
      forget_deferred();
      impl->settle(ctx, resolver, std::move(*ready));
    } else if (auto* task = std::get_if<common::async::Task<OpResult>>(&v)) {
      // A task whose op also took its completer shares that id, so the first result taken from the
      // queue settles the promise and a later one finds no entry.
      const std::uint64_t id =
          slot.deferred_id ? *slot.deferred_id : impl->register_pending(resolver);
      boost::asio::co_spawn(*impl->io, run_op_task(std::move(*task), impl->ops, id),
                            [ops = impl->ops, id](std::exception_ptr e) {
                              if (!e) return;
                              std::string what;
                              try {
                                std::rethrow_exception(e);
                              } catch (...) {
                                what = current_exception_text();
                              }
                              ops->push(id, common::Err(OpError::other(what)));
                            });
    } else if (!slot.deferred_id) {
      impl->settle(ctx, resolver,
                   common::Err(OpError::other("async op deferred without taking its completer")));
    }
  } catch (...) {
    forget_deferred();
    impl->settle(ctx, resolver, common::Err(OpError::other(current_exception_text())));
  }
}

// Snapshots refer to callbacks by their place in this list, so the order must not differ between
// making and loading one. Callbacks A, absent, B in one extension and C in the next give A, B, C,
// 0.
std::vector<std::intptr_t> external_references_of(std::span<const Extension> extensions) {
  std::vector<std::intptr_t> out;
  for (const Extension& e : extensions)
    for (const OpDecl& op : e.ops)
      if (op.callback) out.push_back(reinterpret_cast<std::intptr_t>(op.callback));
  out.push_back(0);
  return out;
}

}  // namespace runtime::host
