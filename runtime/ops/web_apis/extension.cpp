#include "runtime/ops/web_apis/extension.hpp"

#include "runtime/ops/web_apis/url_ops.hpp"

// Op bodies: each op group's header declares `host::OpResult op_x(host::OpCall&)` (sync) or
// `host::AsyncOpResult op_x(host::OpCall&)` (async). To publish an op, include its header here
// and turn its `absent(...)` row into `sync<&op_x>(...)` / `async<&op_x>(...)` with the same
// name, count and fast flag. The order of the rows is fixed. Every callback listed here also
// lands in runtime::ops::external_references(), so snapshots pick up new ops automatically.

namespace runtime::ops::web_apis::brisendal_web_apis {

using host::OpDecl;
using host::OpKind;

host::Extension ext() {
  return host::Extension{
      "brisendal_web_apis",
      {
          OpDecl::absent("op_console_log", OpKind::Sync, 1, true),
          OpDecl::absent("op_console_error", OpKind::Sync, 1, true),
          OpDecl::absent("op_console_warn", OpKind::Sync, 1, true),
          OpDecl::absent("op_console_info", OpKind::Sync, 1, true),
          OpDecl::absent("op_console_debug", OpKind::Sync, 1, true),
          OpDecl::sync<&op_url_parse>("op_url_parse", 2),
          OpDecl::absent("op_fetch", OpKind::Async, 3),
          OpDecl::absent("op_btoa", OpKind::Sync, 1),
          OpDecl::absent("op_atob", OpKind::Sync, 1),
          OpDecl::absent("op_crypto_random_uuid", OpKind::Sync, 0),
          OpDecl::absent("op_crypto_get_random_values", OpKind::Sync, 1),
          OpDecl::absent("op_crypto_subtle_digest", OpKind::Async, 3),
          OpDecl::absent("op_crypto_subtle_encrypt", OpKind::Async, 5),
          OpDecl::absent("op_crypto_subtle_decrypt", OpKind::Async, 5),
          OpDecl::absent("op_crypto_subtle_generate_key", OpKind::Async, 4),
          OpDecl::absent("op_stream_write", OpKind::Sync, 3, true),
          OpDecl::absent("op_stream_close", OpKind::Sync, 2, true),
      },
      nullptr};
}

}  // namespace runtime::ops::web_apis::brisendal_web_apis
