// Platform ops of the environment, key-value store, document database and object storage: each
// converts its arguments, calls one PlatformServices operation with the worker's tenant id and
// settles its promise. Bodies run on the isolate's thread; the op state is read only before waiting.
#pragma once

#include "runtime/host/op_call.hpp"

namespace runtime::ops::platform {

host::AsyncOpResult op_env_get_all(host::OpCall& call);
host::AsyncOpResult op_kv_get(host::OpCall& call);
host::AsyncOpResult op_kv_put(host::OpCall& call);
host::AsyncOpResult op_kv_delete(host::OpCall& call);
host::AsyncOpResult op_kv_list(host::OpCall& call);
host::AsyncOpResult op_db_find(host::OpCall& call);
host::AsyncOpResult op_db_find_one(host::OpCall& call);
host::AsyncOpResult op_db_insert_one(host::OpCall& call);
host::AsyncOpResult op_db_update_one(host::OpCall& call);
host::AsyncOpResult op_db_delete_one(host::OpCall& call);
host::AsyncOpResult op_storage_generate_upload_url(host::OpCall& call);
host::AsyncOpResult op_storage_generate_download_url(host::OpCall& call);
host::AsyncOpResult op_storage_get(host::OpCall& call);
host::AsyncOpResult op_storage_put(host::OpCall& call);
host::AsyncOpResult op_storage_delete(host::OpCall& call);
host::AsyncOpResult op_storage_list(host::OpCall& call);
host::AsyncOpResult op_storage_get_metadata(host::OpCall& call);

}  // namespace runtime::ops::platform
