#include "runtime/ops/web_apis/stream_registry.hpp"

#include <deque>
#include <utility>


namespace runtime::ops::web_apis {

// One open stream's sending side. A chunk that finds the channel full is queued behind the
// earlier waiting chunks inside the channel itself (a detached send), so chunks arrive in write
// order without a task or a lock of our own; a closed stream's receiver sees the end only after
// every queued chunk.
struct StreamRegistry::OutgoingStream {
  explicit OutgoingStream(common::async::BoundedSender<Chunk> s) : sender(std::move(s)) {}

  common::async::BoundedSender<Chunk> sender;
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

bool StreamRegistry::write(std::int64_t id, Chunk chunk, const boost::asio::any_io_executor&) {
  std::shared_ptr<OutgoingStream> stream;
  {
    std::lock_guard lock(mutex_);
    if (id < 0) return false;
    auto it = senders_.find(static_cast<std::uint64_t>(id));
    if (it == senders_.end()) return false;
    stream = it->second;
  }
  // Full: queued behind earlier waiting chunks; closed receiver: the chunk is dropped.
  return stream->sender.send_detached(std::move(chunk));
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

std::shared_ptr<StreamRegistry> ensure_registry(host::OpState& state) {
  auto& slot = state.borrow_or_default<std::shared_ptr<StreamRegistry>>();
  if (!slot) slot = std::make_shared<StreamRegistry>();
  return slot;
}

StreamHandle open_stream_in_state(host::OpState& state) {
  return ensure_registry(state)->open();
}

}  // namespace runtime::ops::web_apis
