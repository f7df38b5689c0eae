#include "runtime/ops/platform/extension.hpp"

#include "runtime/ops/platform/platform_ops.hpp"
#include "runtime/ops/platform/stream_upload.hpp"

// Op bodies: each platform op group's header declares `host::AsyncOpResult op_x(host::OpCall&)`.
// To publish an op, include its header here and turn its `absent(...)` row into
// `async<&op_x>(...)` with the same name and count. The order of the rows is fixed; every
// callback listed here also lands in runtime::ops::external_references().

namespace runtime::ops::platform::brisendal_platform {

using host::OpDecl;
using host::OpKind;

host::Extension ext() {
  return host::Extension{
      "brisendal_platform",
      {
          OpDecl::async<&op_env_get_all>("op_env_get_all", 2),
          OpDecl::async<&op_kv_get>("op_kv_get", 4),
          OpDecl::async<&op_kv_put>("op_kv_put", 6),
          OpDecl::async<&op_kv_delete>("op_kv_delete", 4),
          OpDecl::async<&op_kv_list>("op_kv_list", 4),
          OpDecl::async<&op_db_find>("op_db_find", 5),
          OpDecl::async<&op_db_find_one>("op_db_find_one", 4),
          OpDecl::async<&op_db_insert_one>("op_db_insert_one", 4),
          OpDecl::async<&op_db_update_one>("op_db_update_one", 5),
          OpDecl::async<&op_db_delete_one>("op_db_delete_one", 4),
          OpDecl::async<&op_storage_generate_upload_url>("op_storage_generate_upload_url", 5),
          OpDecl::async<&op_storage_generate_download_url>("op_storage_generate_download_url", 4),
          OpDecl::async<&op_storage_get>("op_storage_get", 3),
          OpDecl::async<&op_storage_put>("op_storage_put", 5),
          OpDecl::async<&op_storage_delete>("op_storage_delete", 3),
          OpDecl::async<&op_storage_list>("op_storage_list", 4),
          OpDecl::async<&op_storage_get_metadata>("op_storage_get_metadata", 3),
          OpDecl::async<&op_storage_put_stream_init>("op_storage_put_stream_init", 4),
          OpDecl::async<&op_storage_put_stream_write>("op_storage_put_stream_write", 4),
          OpDecl::async<&op_storage_put_stream_finish>("op_storage_put_stream_finish", 3),
      },
      nullptr};
}

host::Extension init() {
  host::Extension e = ext();
  e.init_state = [](host::OpState&) {};
  return e;
}

}  // namespace runtime::ops::platform::brisendal_platform
