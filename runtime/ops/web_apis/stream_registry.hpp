// StreamRegistry: the per-isolate table of open response-body streams (ids from 0, never reused),
// each a bounded channel of 16 chunks whose receiving end goes to the request's thread.
// Writes, closes and the waiting-write task run on the isolate's thread only; the receiving end
// and the close notification may be used from any thread. The maps are guarded by a mutex.
// A write that finds the channel full waits (at most k_max_waiting per stream) instead of
// queueing without bound, so a reader that stops reading stops the writer, not the heap.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/async/bounded_channel.hpp"
#include "common/async/notify.hpp"
#include "common/async/task.hpp"
#include "runtime/host/op_state.hpp"
#include "runtime/isolate/types.hpp"

namespace runtime::ops::web_apis {

using Chunk = runtime::types::Bytes;

// What the opener of a stream gets: the receiving end, the id the script writes to, and the
// notification fired when the script closes the stream.
struct StreamHandle {
  common::async::BoundedReceiver<Chunk> receiver;
  std::uint64_t id = 0;
  std::shared_ptr<common::async::Notify> closed;
};

enum class WriteStatus {
  Queued,   // the chunk is in the channel
  Waiting,  // the channel is full: the chunk waits in line and goes in as the reader makes room
  Refused,  // no open stream with this id, or its receiver is gone: the chunk is dropped
  Busy,     // k_max_waiting writes already wait on this stream: the write fails, nothing queued
};

// Told once whether a waiting chunk reached the channel (true) or was dropped because the
// receiver went away (false). Called on the isolate's thread.
using WriteDone = std::function<void(bool)>;

class StreamRegistry {
 public:
  static constexpr std::size_t k_channel_capacity = 16;
  static constexpr std::size_t k_max_waiting = 16;

  StreamRegistry() = default;
  StreamRegistry(const StreamRegistry&) = delete;
  StreamRegistry& operator=(const StreamRegistry&) = delete;

  // Opens a stream with the next id.
  StreamHandle open();

  // Writes `chunk` to stream `id` without blocking: straight into the channel when a slot is free
  // and no earlier chunk of the stream waits (Queued); otherwise in line behind the earlier ones
  // (Waiting), delivered in write order by a task on `executor` as the reader frees slots. For a
  // waiting write `on_wait` (when given) is called once, before the write returns, for the
  // callback that learns the outcome. Refused / Busy as described on WriteStatus.
  WriteStatus write(std::int64_t id, Chunk chunk, const boost::asio::any_io_executor& executor,
                    const std::function<WriteDone()>& on_wait = {});

  // Waiting writes whose outcome someone awaits (an on_wait callback), across all streams,
  // including streams closed while their chunks wait.
  std::size_t waiting_writes() const { return waiting_->load(); }

  // Closes stream `id`: releases the registry's sending end and fires the close notification.
  // Chunks queued or waiting are still delivered, then the receiver sees the end. Closing an id
  // that is not open does nothing.
  void close(std::int64_t id);

  // Ends stream `id` as failed: its body, once attached, ends for the reader with a
  // RequestExecution error carrying `reason` (chunks already in the channel are still received),
  // then the stream is closed as by close().
  void abort(std::int64_t id, std::string reason);
  // Attaches the reader's view of stream `id`'s body, so an abort can mark it failed; a stream
  // aborted before this call has its body failed at once.
  void attach_body(std::int64_t id, std::weak_ptr<types::BodyStatus> body);

  bool is_open(std::int64_t id) const;

  // One open stream's sending side (defined in the .cpp file).
  struct OutgoingStream;

 private:

  mutable std::mutex mutex_;
  // Guarded by mutex_. Both maps hold the ids of the open streams.
  std::map<std::uint64_t, std::shared_ptr<OutgoingStream>> senders_;
  std::map<std::uint64_t, std::shared_ptr<common::async::Notify>> notifiers_;
  std::map<std::uint64_t, std::weak_ptr<types::BodyStatus>> bodies_;  // attached, still open
  std::map<std::uint64_t, std::string> aborted_;  // aborted before their body was attached
  std::uint64_t next_id_ = 0;
  // Shared with the waiting-write tasks, which may outlive the registry's entry of a stream.
  std::shared_ptr<std::atomic<std::size_t>> waiting_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// The isolate's registry, created empty in the op state on first use.
std::shared_ptr<StreamRegistry> ensure_registry(host::OpState& state);

// Opens a stream in the isolate's registry (called before the request's driver script runs).
StreamHandle open_stream_in_state(host::OpState& state);

}  // namespace runtime::ops::web_apis
