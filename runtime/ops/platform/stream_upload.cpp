/*
 * Runs an upload as a background task that pulls chunks from a bounded queue while separate ops
 * push into it. Init spawns the task and files a record under a fresh id; each write looks the
 * record up, checks the size limits and queues its chunk, waiting when the queue is full. Finish
 * removes the record, sets the shared end flag and drops the sender, then waits for the task's
 * outcome. The flag must be set before the sender goes, because the task reads it once the queue
 * has run dry.
 */
#include "runtime/ops/platform/stream_upload.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>
#include <vector>

#include "common/random.hpp"
#include "runtime/host/js_runtime.hpp"
#include "runtime/ops/platform/services_access.hpp"

namespace runtime::ops::platform {

namespace ps = runtime::platform_services;
using common::Json;
using common::async::Task;
using host::OpCall;
using host::OpError;
using host::OpResult;
using host::OpValue;

ActiveStreamUpload::~ActiveStreamUpload() = default;

namespace {

// The chunks as queued, in order; ends normally only when the upload was committed.
class QueueChunkStream final : public ps::ChunkStream {
 public:
  QueueChunkStream(common::async::BoundedReceiver<ps::Bytes> rx, std::shared_ptr<UploadEnd> end)
      : rx_(std::move(rx)), end_(std::move(end)) {}

  // Chunks already queued are delivered first, even for an aborted upload; the flag is consulted
  // only when recv() comes back empty. A record destroyed without finish leaves the flag false, so
  // the storage call sees an error item rather than a normal end. After either ending, done_ makes
  // further calls return nullopt.
  Task<std::optional<ps::PsResult<ps::Bytes>>> next() override {
    if (done_) co_return std::nullopt;
    auto chunk = co_await rx_.recv();
    if (chunk) co_return ps::PsResult<ps::Bytes>(std::move(*chunk));
    done_ = true;
    rx_.close();
    if (end_->committed) co_return std::nullopt;
    co_return ps::PsResult<ps::Bytes>(common::Err(common::ErrorValue("upload aborted")));
  }

 private:
  common::async::BoundedReceiver<ps::Bytes> rx_;
  std::shared_ptr<UploadEnd> end_;
  bool done_ = false;
};

Task<void> upload_task(ps::PlatformServicesPtr services, std::string tenant_id, std::string key,
                       Json metadata, common::async::BoundedReceiver<ps::Bytes> rx,
                       std::shared_ptr<UploadEnd> end,
                       common::async::OneshotSender<UploadOutcome> result) {
  auto stream = std::make_unique<QueueChunkStream>(std::move(rx), std::move(end));
  auto r = co_await services->storage_put_stream(std::move(tenant_id), std::move(key),
                                                 std::move(stream), std::move(metadata));
  // Failure is told by the optional being set, not by its text, so an error with an empty message
  // still counts as one.
  result.send(r.ok() ? UploadOutcome{} : UploadOutcome{r.error().message()});
}

// Waits for room behind earlier waiting chunks; gives the bytes back when the queue is gone.
Task<OpResult> queue_when_room(common::async::BoundedSender<ps::Bytes> sender, ps::Bytes chunk,
                               std::shared_ptr<std::uint64_t> written) {
  // The size is read before the chunk is moved into send(), since it is needed afterwards if the
  // send fails. The counter is shared, so taking the bytes back works even when the upload's
  // record is already gone.
  const std::uint64_t n = chunk.size();
  if (co_await sender.send(std::move(chunk))) co_return OpResult(OpValue{});
  *written -= n;
  co_return host::fail(OpError::other("channel send failed: channel closed"));
}

// Two optionals are nested here: the outer one is empty when the task ended without sending an
// outcome, the inner one is empty on success and holds the message on failure.
Task<OpResult> await_outcome(common::async::OneshotReceiver<UploadOutcome> rx) {
  auto outcome = co_await rx.recv();
  if (!outcome) co_return host::fail(OpError::other("stream task dropped"));
  if (*outcome) co_return host::fail(OpError::other("stream finalize error: " + **outcome));
  co_return OpResult(OpValue{});
}

}  // namespace

host::AsyncOpResult op_storage_put_stream_init(OpCall& call) {
  HOST_TRY(key, platform_text(call, 0));
  Json metadata = Json::object();
  if (!call.is_nullish(1)) {
    HOST_TRY(m, call.json(1));
    metadata = std::move(m);
  }
  HOST_TRY(h, services_of(call));
  // The table is created by the first init, so a write or finish that finds none ran before any
  // upload was opened.
  auto& table = call.state().borrow_or_default<StreamUploadTable>();
  std::string id = "upl-" + common::random::uuid_v4();

  auto [tx, rx] = common::async::bounded_channel<ps::Bytes>(k_stream_queue_capacity);
  auto [result_tx, result_rx] = common::async::oneshot<UploadOutcome>();
  auto end = std::make_shared<UploadEnd>();
  // The task gets its own copies of key and metadata, because the record below takes the
  // originals. The end flag is shared instead: finish changes it through the record and the task
  // must see the change.
  boost::asio::co_spawn(call.runtime().executor(),
                        upload_task(std::move(h.services), std::move(h.tenant_id), key, metadata,
                                    std::move(rx), end, std::move(result_tx)),
                        boost::asio::detached);

  ActiveStreamUpload record;
  record.key = std::move(key);
  record.metadata = std::move(metadata);
  record.bytes_written = std::make_shared<std::uint64_t>(0);
  record.chunk_sender.emplace(std::move(tx));
  record.result_receiver = std::move(result_rx);
  record.end = std::move(end);
  table.uploads.insert_or_assign(id, std::move(record));
  return OpValue(std::move(id));
}

host::AsyncOpResult op_storage_put_stream_write(OpCall& call) {
  if (auto refused = text_too_long(call.arg(0))) return host::fail(std::move(*refused));
  const std::string id = call.string_or_empty(0);
  // A record without a sender counts as not found, so callers may dereference chunk_sender after a
  // successful lookup.
  auto find = [&]() -> common::Result<ActiveStreamUpload*, OpError> {
    auto* table = call.state().try_borrow<StreamUploadTable>();
    if (!table) return common::Err(OpError::other("stream write: state map missing"));
    auto it = table->uploads.find(id);
    if (it == table->uploads.end() || !it->second.chunk_sender) {
      return common::Err(OpError::other("stream id not found"));
    }
    return &it->second;
  };
  // This first lookup refuses an unknown id before the chunk is converted, and supplies the byte
  // count that the chunk is weighed on top of.
  HOST_TRY(before, find());
  // Past the tenant's object limit the upload fails here, before the chunk is copied, so the
  // caller stops reading its source at once. Reading an array may run script, so the upload is
  // looked up again afterwards.
  HOST_TRY(chunk, object_bytes(call, 1, false, *before->bytes_written, ""));
  HOST_TRY(found, find());
  ActiveStreamUpload& up = *found;
  const auto* limit = call.state().try_borrow<StreamUploadLimit>();
  // The count is read again because script run during the conversion may have queued other chunks.
  // The comparison is strict: at the default limit, 524,287,000 bytes plus 1,000 pass, plus 1,001
  // fail.
  const std::uint64_t total = *up.bytes_written + chunk.size();
  if (total > (limit ? limit->bytes : k_stream_upload_limit)) {
    return host::fail(OpError::other("stream size limit exceeded"));
  }

  // Taken before try_send, which may move the chunk away.
  const std::uint64_t n = chunk.size();
  switch (up.chunk_sender->try_send(std::move(chunk))) {
    case common::async::SendStatus::Sent:
      *up.bytes_written = total;
      return OpValue{};
    case common::async::SendStatus::Closed:
      return host::fail(OpError::other("channel send failed: channel closed"));
    default:
      break;
  }
  // Full: the write waits for room (chunk was not moved from).
  *up.bytes_written += n;
  // The bytes were counted before the wait begins, so later writes are measured against them too;
  // queue_when_room subtracts them if the chunk never gets in. It receives its own sender and
  // counter, so it does not depend on the record staying in the table.
  return queue_when_room(*up.chunk_sender, std::move(chunk), up.bytes_written);
}

host::AsyncOpResult op_storage_put_stream_finish(OpCall& call) {
  if (auto refused = text_too_long(call.arg(0))) return host::fail(std::move(*refused));
  const std::string id = call.string_or_empty(0);
  const bool abort = call.is_true(1);
  auto* table = call.state().try_borrow<StreamUploadTable>();
  if (!table) return host::fail(OpError::other("stream finish: state map missing"));
  // Extracting the record ends the id at once: a later write or a second finish fails with "stream
  // id not found", even while this one is still waiting for the outcome.
  auto node = table->uploads.extract(id);
  if (node.empty()) return host::fail(OpError::other("stream id not found"));
  ActiveStreamUpload up = std::move(node.mapped());
  // Must come before the sender is dropped. Otherwise the task could find the queue closed with
  // the flag still false and report a complete upload as aborted.
  up.end->committed = !abort;
  up.chunk_sender.reset();  // closes the queue once waiting writes are in
  return await_outcome(std::move(up.result_receiver));
}

}  // namespace runtime::ops::platform
