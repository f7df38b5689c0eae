/*
 * Carries script calls over to the isolate's StreamRegistry and turns its WriteStatus into what
 * the script sees: a boolean, a promise or a thrown error. Each op looks the registry up through
 * ensure_registry, so a call made before any stream was opened meets an empty registry.
 */
#include "runtime/ops/web_apis/stream_ops.hpp"

#include <memory>
#include <utility>

#include "runtime/host/js_runtime.hpp"
#include "runtime/ops/web_apis/stream_registry.hpp"

namespace runtime::ops::web_apis {

host::OpResult op_stream_write(host::OpCall& call) {
  HOST_TRY(id, call.i32(0));
  HOST_TRY(chunk, call.uint8array(1));
  // Only a write that must wait gets a promise; the common case stays a plain boolean.
  auto on_wait = [&call]() -> WriteDone {
    // WriteDone is a std::function and must be copyable, so the callback holds the completer
    // through a shared_ptr.
    auto completer = std::make_shared<host::Completer>(call.return_promise());
    return [completer](bool ok) { completer->resolve(ok); };
  };
  // on_wait captures call by reference, which holds because write runs it before returning and
  // does not keep it.
  switch (ensure_registry(call.state())
              ->write(id, std::move(chunk), call.runtime().executor(), on_wait)) {
    case WriteStatus::Queued:
      return host::OpValue(true);
    case WriteStatus::Refused:
      return host::OpValue(false);
    case WriteStatus::Waiting:
      return host::OpValue{};  // the promise set by return_promise()
    case WriteStatus::Busy:
      break;
  }
  return host::fail(
      host::OpError::other("stream write: too many writes waiting for the reader"));
}

host::OpResult op_stream_close(host::OpCall& call) {
  HOST_TRY(id, call.i32(0));
  ensure_registry(call.state())->close(id);
  return host::OpValue{};
}

host::OpResult op_stream_abort(host::OpCall& call) {
  HOST_TRY(id, call.i32(0));
  HOST_TRY(reason, call.string_coerced(1));
  ensure_registry(call.state())->abort(id, "Response body stream failed: " + std::string(reason));
  return host::OpValue{};
}

}  // namespace runtime::ops::web_apis
