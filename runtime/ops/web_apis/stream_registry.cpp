#include "runtime/ops/web_apis/stream_registry.hpp"

#include <optional>

#include <deque>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace runtime::ops::web_apis {

// One open stream's sending side. Chunks that found the channel full wait in `waiting`, in write
// order; one drain task at a time sends them (a waiting send counts as a sender, so a closed
// stream's receiver sees the end only after every waiting chunk). `waiting` and `draining` are
// touched on the isolate's thread only (the write op and the drain task).
struct StreamRegistry::OutgoingStream {
  struct Waiting {
    Chunk chunk;
    WriteDone done;
  };

  explicit OutgoingStream(common::async::BoundedSender<Chunk> s) : sender(std::move(s)) {}

  common::async::BoundedSender<Chunk> sender;
  std::deque<Waiting> waiting;
  bool draining = false;
};

namespace {

using Outgoing = std::shared_ptr<StreamRegistry::OutgoingStream>;
using Counter = std::shared_ptr<std::atomic<std::size_t>>;

void finish(StreamRegistry::OutgoingStream::Waiting& w, bool ok, const Counter& counter) {
  if (!w.done) return;
  counter->fetch_sub(1);
  auto done = std::move(w.done);
  done(ok);
}

// Sends the waiting chunks in order. Holds the stream (and so its sender) until the last one is
// in the channel or refused; it never touches the registry, which may be gone by then.
common::async::Task<void> drain(Outgoing stream, Counter counter) {
  while (!stream->waiting.empty()) {
    // The front stays in `waiting` while its send waits, so later writes queue behind it.
    Chunk chunk = std::move(stream->waiting.front().chunk);
    const bool ok = co_await stream->sender.send(std::move(chunk));
    auto front = std::move(stream->waiting.front());
    stream->waiting.pop_front();
    finish(front, ok, counter);
    if (!ok) {
      // The receiver is gone: every later chunk is dropped too.
      auto rest = std::move(stream->waiting);
      stream->waiting.clear();
      for (auto& w : rest) finish(w, false, counter);
    }
  }
  stream->draining = false;
}

}  // namespace

StreamHandle StreamRegistry::open() {
  auto [sender, receiver] = common::async::bounded_channel<Chunk>(k_channel_capacity);
  auto closed = std::make_shared<common::async::Notify>();
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  senders_.emplace(id, std::make_shared<OutgoingStream>(std::move(sender)));
  notifiers_.emplace(id, closed);
  return StreamHandle{std::move(receiver), id, std::move(closed)};
}

WriteStatus StreamRegistry::write(std::int64_t id, Chunk chunk,
                                  const boost::asio::any_io_executor& executor,
                                  const std::function<WriteDone()>& on_wait) {
  std::shared_ptr<OutgoingStream> stream;
  {
    std::lock_guard lock(mutex_);
    if (id < 0) return WriteStatus::Refused;
    auto it = senders_.find(static_cast<std::uint64_t>(id));
    if (it == senders_.end()) return WriteStatus::Refused;
    stream = it->second;
  }
  if (stream->waiting.empty()) {
    switch (stream->sender.try_send(std::move(chunk))) {
      case common::async::SendStatus::Sent:
        return WriteStatus::Queued;
      case common::async::SendStatus::Closed:
        return WriteStatus::Refused;
      case common::async::SendStatus::Full:
        break;  // `chunk` was not taken
    }
  }
  if (stream->sender.is_closed()) return WriteStatus::Refused;
  if (stream->waiting.size() >= k_max_waiting) return WriteStatus::Busy;
  WriteDone done = on_wait ? on_wait() : WriteDone{};
  if (done) waiting_->fetch_add(1);
  stream->waiting.push_back(OutgoingStream::Waiting{std::move(chunk), std::move(done)});
  if (!stream->draining) {
    stream->draining = true;
    boost::asio::co_spawn(executor, drain(stream, waiting_), boost::asio::detached);
  }
  return WriteStatus::Waiting;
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
    bodies_.erase(static_cast<std::uint64_t>(id));
  }
  // Dropping `stream` here releases the registry's sending end (a drain task keeps its own).
  stream.reset();
  if (closed) closed->notify_waiters();
}

void StreamRegistry::abort(std::int64_t id, std::string reason) {
  if (id < 0) return;
  std::shared_ptr<types::BodyStatus> body;
  {
    std::lock_guard lock(mutex_);
    const auto key = static_cast<std::uint64_t>(id);
    if (!senders_.count(key)) return;  // not open: nothing to end
    if (auto b = bodies_.find(key); b != bodies_.end())
      body = b->second.lock();
    else
      aborted_.insert_or_assign(key, reason);
  }
  if (body) body->fail(types::RuntimeError::request_execution(std::move(reason)));
  close(id);
}

void StreamRegistry::attach_body(std::int64_t id, std::weak_ptr<types::BodyStatus> body) {
  if (id < 0) return;
  std::optional<std::string> failed;
  {
    std::lock_guard lock(mutex_);
    const auto key = static_cast<std::uint64_t>(id);
    if (auto a = aborted_.find(key); a != aborted_.end()) {
      failed = std::move(a->second);
      aborted_.erase(a);
    } else if (senders_.count(key)) {
      bodies_.insert_or_assign(key, std::move(body));
    }
  }
  if (failed)
    if (auto b = body.lock()) b->fail(types::RuntimeError::request_execution(std::move(*failed)));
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
