#include "runtime/ops/web_apis/stream_registry.hpp"

#include <deque>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace runtime::ops::web_apis {

// One open stream's sending side. `backlog` holds chunks that found the channel full (or an
// earlier chunk waiting); while it is non-empty exactly one drain task feeds it to the channel,
// so chunks arrive in write order. The drain task keeps its own reference, so a closed stream's
// receiver sees the end only after the backlog is delivered.
struct StreamRegistry::OutgoingStream {
  explicit OutgoingStream(common::async::BoundedSender<Chunk> s) : sender(std::move(s)) {}

  common::async::BoundedSender<Chunk> sender;
  std::mutex mutex;
  // Guarded by mutex.
  std::deque<Chunk> backlog;
  bool draining = false;
};

StreamHandle StreamRegistry::open() {
  auto [sender, receiver] = common::async::bounded_channel<Chunk>(k_channel_capacity);
  auto closed = std::make_shared<common::async::Notify>();
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  senders_.emplace(id, std::make_shared<OutgoingStream>(std::move(sender)));
  notifiers_.emplace(id, closed);
  return StreamHandle{std::move(receiver), id, std::move(closed)};
}

bool StreamRegistry::write(std::int64_t id, Chunk chunk,
                           const boost::asio::any_io_executor& executor) {
  std::shared_ptr<OutgoingStream> stream;
  {
    std::lock_guard lock(mutex_);
    if (id < 0) return false;
    auto it = senders_.find(static_cast<std::uint64_t>(id));
    if (it == senders_.end()) return false;
    stream = it->second;
  }
  std::lock_guard lock(stream->mutex);
  if (stream->sender.is_closed()) {
    stream->backlog.clear();
    return false;
  }
  if (stream->backlog.empty()) {
    switch (stream->sender.try_send(std::move(chunk))) {
      case common::async::SendStatus::Sent:
        return true;
      case common::async::SendStatus::Closed:
        return false;
      case common::async::SendStatus::Full:
        break;  // `chunk` was not taken
    }
  }
  stream->backlog.push_back(std::move(chunk));
  if (!stream->draining) {
    stream->draining = true;
    boost::asio::co_spawn(executor, drain(stream), boost::asio::detached);
  }
  return true;
}

void StreamRegistry::close(std::int64_t id) {
  if (id < 0) return;
  std::shared_ptr<OutgoingStream> stream;
  std::shared_ptr<common::async::Notify> closed;
  {
    std::lock_guard lock(mutex_);
    auto s = senders_.find(static_cast<std::uint64_t>(id));
    if (s != senders_.end()) {
      stream = std::move(s->second);
      senders_.erase(s);
    }
    auto n = notifiers_.find(static_cast<std::uint64_t>(id));
    if (n != notifiers_.end()) {
      closed = std::move(n->second);
      notifiers_.erase(n);
    }
  }
  // Dropping `stream` here releases the registry's sending end (a drain task keeps its own).
  stream.reset();
  if (closed) closed->notify_waiters();
}

bool StreamRegistry::is_open(std::int64_t id) const {
  if (id < 0) return false;
  std::lock_guard lock(mutex_);
  return senders_.count(static_cast<std::uint64_t>(id)) != 0;
}

common::async::Task<void> StreamRegistry::drain(std::shared_ptr<OutgoingStream> stream) {
  for (;;) {
    Chunk chunk;
    {
      std::lock_guard lock(stream->mutex);
      if (stream->backlog.empty()) {
        stream->draining = false;
        co_return;
      }
      chunk = std::move(stream->backlog.front());
      stream->backlog.pop_front();
    }
    // Waits for a free slot; false when the receiver went away: drop the rest.
    const bool delivered = co_await stream->sender.send(std::move(chunk));
    if (!delivered) {
      std::lock_guard lock(stream->mutex);
      stream->backlog.clear();
      stream->draining = false;
      co_return;
    }
  }
}

std::shared_ptr<StreamRegistry> ensure_registry(host::OpState& state) {
  auto& slot = state.borrow_or_default<std::shared_ptr<StreamRegistry>>();
  if (!slot) slot = std::make_shared<StreamRegistry>();
  return slot;
}

StreamHandle open_stream_in_state(host::OpState& state) {
  return ensure_registry(state)->open();
}

}  // namespace runtime::ops::web_apis
