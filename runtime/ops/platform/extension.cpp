#include "runtime/ops/platform/extension.hpp"

// Op bodies: each platform op group's header declares `host::AsyncOpResult op_x(host::OpCall&)`.
// To publish an op, include its header here and turn its `absent(...)` row into
// `async<&op_x>(...)` with the same name and count. The order of the rows is fixed; every
// callback listed here also lands in runtime::ops::external_references().

namespace runtime::ops::platform::brisendal_platform {

using host::OpDecl;
using host::OpKind;

host::Extension ext() {
  constexpr auto A = OpKind::Async;
  return host::Extension{
      "brisendal_platform",
      {
          OpDecl::absent("op_env_get_all", A, 2),
          OpDecl::absent("op_kv_get", A, 4),
          OpDecl::absent("op_kv_put", A, 6),
          OpDecl::absent("op_kv_delete", A, 4),
          OpDecl::absent("op_kv_list", A, 4),
          OpDecl::absent("op_db_find", A, 5),
          OpDecl::absent("op_db_find_one", A, 4),
          OpDecl::absent("op_db_insert_one", A, 4),
          OpDecl::absent("op_db_update_one", A, 5),
          OpDecl::absent("op_db_delete_one", A, 4),
          OpDecl::absent("op_storage_generate_upload_url", A, 5),
          OpDecl::absent("op_storage_generate_download_url", A, 4),
          OpDecl::absent("op_storage_get", A, 3),
          OpDecl::absent("op_storage_put", A, 5),
          OpDecl::absent("op_storage_delete", A, 3),
          OpDecl::absent("op_storage_list", A, 4),
          OpDecl::absent("op_storage_get_metadata", A, 3),
          OpDecl::absent("op_storage_put_stream_init", A, 4),
          OpDecl::absent("op_storage_put_stream_write", A, 4),
          OpDecl::absent("op_storage_put_stream_finish", A, 3),
      },
      nullptr};
}

host::Extension init() {
  host::Extension e = ext();
  e.init_state = [](host::OpState&) {};
  return e;
}

}  // namespace runtime::ops::platform::brisendal_platform
