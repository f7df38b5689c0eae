#include "runtime/ops/web_apis/stream_ops.hpp"

#include <utility>

#include "runtime/host/js_runtime.hpp"
#include "runtime/ops/web_apis/stream_registry.hpp"

namespace runtime::ops::web_apis {

host::OpResult op_stream_write(host::OpCall& call) {
  HOST_TRY(id, call.i32(0));
  HOST_TRY(chunk, call.uint8array(1));
  const bool open = ensure_registry(call.state())->write(id, std::move(chunk), call.runtime().executor());
  return host::OpValue(open);
}

host::OpResult op_stream_close(host::OpCall& call) {
  HOST_TRY(id, call.i32(0));
  ensure_registry(call.state())->close(id);
  return host::OpValue{};
}

}  // namespace runtime::ops::web_apis
