#include "runtime/ops/web_apis/extension.hpp"

#include "runtime/ops/web_apis/console_ops.hpp"
#include "runtime/ops/web_apis/crypto_ops.hpp"
#include "runtime/ops/web_apis/fetch.hpp"
#include "runtime/ops/web_apis/multipart_ops.hpp"
#include "runtime/ops/web_apis/report_ops.hpp"
#include "runtime/ops/web_apis/stream_ops.hpp"
#include "runtime/ops/web_apis/timer_ops.hpp"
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
          OpDecl::sync<&op_console_log>("op_console_log", 1, true),
          OpDecl::sync<&op_console_error>("op_console_error", 1, true),
          OpDecl::sync<&op_console_warn>("op_console_warn", 1, true),
          OpDecl::sync<&op_console_info>("op_console_info", 1, true),
          OpDecl::sync<&op_console_debug>("op_console_debug", 1, true),
          OpDecl::sync<&op_url_parse>("op_url_parse", 2),
          OpDecl::async<&op_fetch>("op_fetch", 3),
          OpDecl::sync<&op_btoa>("op_btoa", 1),
          OpDecl::sync<&op_atob>("op_atob", 1),
          OpDecl::sync<&op_crypto_random_uuid>("op_crypto_random_uuid", 0),
          OpDecl::sync<&op_crypto_get_random_values>("op_crypto_get_random_values", 1),
          OpDecl::async<&op_crypto_subtle_digest>("op_crypto_subtle_digest", 3),
          OpDecl::async<&op_crypto_subtle_encrypt>("op_crypto_subtle_encrypt", 5),
          OpDecl::async<&op_crypto_subtle_decrypt>("op_crypto_subtle_decrypt", 5),
          OpDecl::async<&op_crypto_subtle_generate_key>("op_crypto_subtle_generate_key", 4),
          OpDecl::sync<&op_stream_write>("op_stream_write", 3, true),
          OpDecl::sync<&op_stream_close>("op_stream_close", 2, true),
          OpDecl::sync<&op_stream_abort>("op_stream_abort", 2),
          // Timers of setTimeout/clearTimeout: real delays as pending async ops of the isolate.
          OpDecl::async<&op_timer_start>("op_timer_start", 4),
          OpDecl::sync<&op_timer_cancel>("op_timer_cancel", 2),
          // Multipart bodies of formData().
          OpDecl::sync<&op_multipart_parse>("op_multipart_parse", 2),
          // Reports of the runtime's own scripts to the log.
          OpDecl::sync<&op_report_error>("op_report_error", 3),
          OpDecl::sync<&op_runtime_debug>("op_runtime_debug", 1),
      },
      nullptr};
}

}  // namespace runtime::ops::web_apis::brisendal_web_apis
