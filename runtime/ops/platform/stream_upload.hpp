// Streamed object upload: init opens an upload (an "upl-" id, a bounded chunk queue and an
// upload task feeding PlatformServices::storage_put_stream), write queues one chunk, finish ends
// the stream and reports the storage verdict. Isolate thread only; records live in the op state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/async/bounded_channel.hpp"
#include "common/async/oneshot.hpp"
#include "common/json.hpp"
#include "runtime/host/op_call.hpp"
#include "runtime/isolate/platform_services.hpp"

namespace runtime::ops::platform {

inline constexpr std::uint64_t k_stream_upload_limit = 524'288'000;
inline constexpr std::size_t k_stream_queue_capacity = 16;

// Op-state entry that sets a lower per-upload limit (tests use it to reach the limit with small
// chunks); without it the limit is k_stream_upload_limit.
struct StreamUploadLimit {
  std::uint64_t bytes = k_stream_upload_limit;
};

// How the chunk stream ends: only a committed upload ends like a complete object; an upload
// that is aborted or dropped ends with an error item, so the storage service stores nothing.
struct UploadEnd {
  bool committed = false;
};

// The outcome the upload task sends to finish: nullopt = success, else the failure's message.
using UploadOutcome = std::optional<std::string>;

struct ActiveStreamUpload {
  std::string key;
  common::Json metadata;
  // Bytes accepted into the queue (or into its line of waiting writes); shared with writes that
  // wait for room, which give their bytes back when the chunk never gets in.
  std::shared_ptr<std::uint64_t> bytes_written;
  std::optional<common::async::BoundedSender<platform_services::Bytes>> chunk_sender;
  common::async::OneshotReceiver<UploadOutcome> result_receiver;
  std::shared_ptr<UploadEnd> end;
  ~ActiveStreamUpload();
  ActiveStreamUpload() = default;
  ActiveStreamUpload(ActiveStreamUpload&&) = default;
  ActiveStreamUpload& operator=(ActiveStreamUpload&&) = default;
};

// The op-state entry of open uploads, by id.
struct StreamUploadTable {
  std::map<std::string, ActiveStreamUpload> uploads;
};

// op_storage_put_stream_init(key, metadata?) -> id
host::AsyncOpResult op_storage_put_stream_init(host::OpCall& call);
// op_storage_put_stream_write(id, bytes) -> null once the chunk is queued (waits for room)
host::AsyncOpResult op_storage_put_stream_write(host::OpCall& call);
// op_storage_put_stream_finish(id, abort?) -> null on success. With abort true the upload is
// released without storing anything.
host::AsyncOpResult op_storage_put_stream_finish(host::OpCall& call);

}  // namespace runtime::ops::platform
