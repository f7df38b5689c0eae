/*
 * Carries op arguments from V8 into C++ and async results back towards the promise. OpCall's
 * readers mostly forward to the convert functions with the call's isolate and context. defer() and
 * return_promise() register a resolver with the runtime's Impl and wrap the id they get in a
 * Completer, which later pushes that id and a result into the shared PendingOps queue. A non-null
 * ops_ is the Completer's right to settle: completing or moving from it clears the pointer, so an
 * id is pushed once.
 */
#include "runtime/host/op_call.hpp"

#include "runtime/host/convert.hpp"
#include "runtime/host/runtime_impl.hpp"

namespace runtime::host {

// --- Completer ---

Completer::Completer(std::shared_ptr<detail::PendingOps> ops, std::uint64_t id)
    : ops_(std::move(ops)), id_(id) {}

Completer::Completer(Completer&& other) noexcept
    : ops_(std::move(other.ops_)), id_(other.id_) {}

Completer& Completer::operator=(Completer&& other) noexcept {
  if (this != &other) {
    // The op held until now is rejected before its id is overwritten; otherwise nothing could
    // settle its promise any more.
    if (ops_) ops_->push(id_, common::Err(OpError::other("async op abandoned")));
    ops_ = std::move(other.ops_);
    id_ = other.id_;
  }
  return *this;
}

Completer::~Completer() {
  if (ops_) ops_->push(id_, common::Err(OpError::other("async op abandoned")));
}

void Completer::complete(OpResult result) {
  // Taking ops_ out first turns a second completion, and the destructor's rejection, into no-ops.
  auto ops = std::move(ops_);
  if (!ops) return;
  // Exception refers to an exception pending in the op's own JavaScript call, which a queued
  // result can't rely on, so it becomes a plain Error with the same message.
  if (!result.ok() && result.error().kind == OpErrorKind::Exception)
    result = common::Err(OpError::other(result.error().message));
  ops->push(id_, std::move(result));
}

void Completer::complete_with(std::function<OpResult()> finish) {
  auto ops = std::move(ops_);
  if (!ops) return;
  // The kind check moves inside the wrapper because the result exists only once finish has run.
  ops->push_finish(id_, [finish = std::move(finish)]() -> OpResult {
    OpResult result = finish();
    if (!result.ok() && result.error().kind == OpErrorKind::Exception)
      result = common::Err(OpError::other(result.error().message));
    return result;
  });
}

bool Completer::cancelled() const { return !ops_ || ops_->cancel->load(); }

std::shared_ptr<const std::atomic<bool>> Completer::cancel_flag() const {
  // An empty Completer gets a fresh flag already set to true, matching cancelled(), so callers
  // never receive null.
  return ops_ ? ops_->cancel : std::make_shared<std::atomic<bool>>(true);
}

// --- OpCall ---

OpCall::OpCall(const v8::FunctionCallbackInfo<v8::Value>& info, JsRuntime& runtime,
               detail::AsyncCallSlot* async_slot)
    : info_(info), runtime_(runtime), async_slot_(async_slot) {}

v8::Local<v8::Context> OpCall::context() const { return isolate()->GetCurrentContext(); }
OpState& OpCall::state() const { return runtime_.op_state(); }

std::string OpCall::string_or_empty(int i) const {
  return convert::utf8_or_empty(isolate(), arg(i));
}

common::Result<std::string, OpError> OpCall::string_coerced(int i) const {
  return convert::utf8_coerced(isolate(), context(), arg(i));
}

common::Result<std::string, OpError> OpCall::string(int i) const {
  v8::Local<v8::Value> v = arg(i);
  if (!v->IsString()) return common::Err(OpError::arg_type(std::string(convert::k_expected_string)));
  return convert::utf8(isolate(), v.As<v8::String>());
}

common::Result<std::int32_t, OpError> OpCall::i32(int i) const {
  return convert::to_i32(context(), arg(i));
}

common::Result<std::vector<std::uint8_t>, OpError> OpCall::uint8array(int i) const {
  return convert::uint8array_copy(arg(i));
}

common::Result<std::uint64_t, OpError> OpCall::u64(int i) const { return convert::to_u64(arg(i)); }

common::Result<std::optional<std::uint64_t>, OpError> OpCall::optional_u64(int i) const {
  return convert::to_optional_u64(arg(i));
}

namespace {

// The isolate's stop flag: a conversion gives up once the script it serves was terminated.
const std::atomic<bool>* stop_flag(v8::Isolate* isolate) {
  // Data slot 1 of the isolate holds the runtime's Impl.
  auto* impl = static_cast<JsRuntime::Impl*>(isolate->GetData(1));
  return impl ? &impl->handle->stop_requested : nullptr;
}

// What a conversion without a bound of its own may take in this process: as much as the isolate's
// heap may hold (a value shared many times over in the heap converts to a copy per use here).
std::uint64_t host_bound(v8::Isolate* isolate) {
  auto* impl = static_cast<JsRuntime::Impl*>(isolate->GetData(1));
  // A heap_limit of 0 means none was configured, so the convert default applies instead of a bound
  // of zero.
  return impl && impl->heap_limit != 0 ? impl->heap_limit : convert::k_default_host_bound;
}

}  // namespace

common::Result<common::Json, OpError> OpCall::json(int i) const {
  convert::JsonBudget budget{UINT64_MAX, 0, host_bound(isolate()), 0};
  return convert::to_json(isolate(), context(), arg(i), convert::JsonLimits{&budget, stop_flag(isolate())});
}

common::Result<common::Json, OpError> OpCall::json(int i, convert::JsonBudget& budget) const {
  return convert::to_json(isolate(), context(), arg(i), convert::JsonLimits{&budget, stop_flag(isolate())});
}

common::Result<std::vector<std::uint8_t>, OpError> OpCall::byte_list(int i) const {
  return convert::byte_list(isolate(), context(), arg(i));
}

Completer OpCall::defer() {
  // No slot means a sync op, and a set deferred_id means the Completer was already taken; both
  // give an invalid one.
  if (!async_slot_ || async_slot_->deferred_id) return Completer();
  auto* impl = static_cast<JsRuntime::Impl*>(isolate()->GetData(1));
  const std::uint64_t id = impl->register_pending(async_slot_->resolver);
  async_slot_->deferred_id = id;
  return Completer(impl->ops, id);
}

Completer OpCall::return_promise() {
  if (async_slot_) return Completer();
  v8::Local<v8::Promise::Resolver> resolver;
  // Failure returns before register_pending, so no op is left pending without a Completer.
  if (!v8::Promise::Resolver::New(context()).ToLocal(&resolver)) return Completer();
  auto* impl = static_cast<JsRuntime::Impl*>(isolate()->GetData(1));
  const std::uint64_t id = impl->register_pending(resolver);
  info_.GetReturnValue().Set(resolver->GetPromise());
  return Completer(impl->ops, id);
}

}  // namespace runtime::host
