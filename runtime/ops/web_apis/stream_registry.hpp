// StreamRegistry: the per-isolate table of open response-body streams (ids from 0, never reused),
// each a bounded channel of 16 chunks whose receiving end goes to the request's thread.
// Used on the isolate's thread only (writes, closes, the waiting-send task); the receiving end
// and the close notification may be used from any thread. Guarded by its own mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "common/async/bounded_channel.hpp"
#include "common/async/notify.hpp"
#include "common/async/task.hpp"
#include "runtime/host/op_state.hpp"
#include "runtime/types.hpp"

namespace runtime::ops::web_apis {

using Chunk = runtime::types::Bytes;

// What the opener of a stream gets: the receiving end, the id the script writes to, and the
// notification fired when the script closes the stream.
struct StreamHandle {
  common::async::BoundedReceiver<Chunk> receiver;
  std::uint64_t id = 0;
  std::shared_ptr<common::async::Notify> closed;
};

class StreamRegistry {
 public:
  static constexpr std::size_t k_channel_capacity = 16;

  StreamRegistry() = default;
  StreamRegistry(const StreamRegistry&) = delete;
  StreamRegistry& operator=(const StreamRegistry&) = delete;

  // Opens a stream with the next id.
  StreamHandle open();

  // Queues `chunk` on stream `id` without ever waiting: straight into the channel when a slot is
  // free and no earlier chunk of the stream waits; otherwise queued behind the earlier ones and
  // delivered in write order as the reader frees slots (`executor` is kept for callers).
  // False, and the chunk dropped, when `id` names no open stream (never opened, closed,
  // negative) or the stream's receiver is gone.
  bool write(std::int64_t id, Chunk chunk, const boost::asio::any_io_executor& executor);

  // Closes stream `id`: releases the registry's sending end and fires the close notification.
  // Chunks queued or waiting are still delivered, then the receiver sees the end. Closing an id
  // that is not open does nothing.
  void close(std::int64_t id);

  bool is_open(std::int64_t id) const;

 private:
  struct OutgoingStream;

  mutable std::mutex mutex_;
  // Guarded by mutex_. Both maps hold the ids of the open streams.
  std::map<std::uint64_t, std::shared_ptr<OutgoingStream>> senders_;
  std::map<std::uint64_t, std::shared_ptr<common::async::Notify>> notifiers_;
  std::uint64_t next_id_ = 0;
};

// The isolate's registry, created empty in the op state on first use.
std::shared_ptr<StreamRegistry> ensure_registry(host::OpState& state);

// Opens a stream in the isolate's registry (called before the request's driver script runs).
StreamHandle open_stream_in_state(host::OpState& state);

}  // namespace runtime::ops::web_apis
