// Internal to the host layer: the runtime's state shared by js_runtime.cpp, extension.cpp and
// op_call.cpp. Not for use outside runtime/host.
#pragma once

#include <v8.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/host/js_runtime.hpp"

namespace runtime::host {

namespace detail {

// Results of async ops waiting to be settled on the isolate's thread. push() may be called
// from any thread; everything else only on the isolate's thread.
struct PendingOps : std::enable_shared_from_this<PendingOps> {
  std::mutex mutex;
  bool alive = true;                    // false once the runtime is dropped
  boost::asio::io_context* io = nullptr;  // valid while alive
  // A settled op: its result, or (when `finish` is set) the work that makes the result, done on
  // the isolate's thread so the completing thread only hands it over.
  struct Ready {
    std::uint64_t id = 0;
    OpResult result;
    std::function<OpResult()> finish;
  };
  std::deque<Ready> ready;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Isolate-thread only: the timer run_event_loop_async waits on.
  boost::asio::steady_timer* waiter = nullptr;

  void push(std::uint64_t id, OpResult result);
  void push_finish(std::uint64_t id, std::function<OpResult()> finish);
  void wake_locked();
};

// Promises rejected while no handler was attached, in the order of their rejection; a handler
// attached later takes its promise out. Found by the promise's identity hash, so a request that
// leaves n promises rejected and then handles them all does n steps of work, not n * n.
class Rejections {
 public:
  void add(v8::Isolate* isolate, v8::Local<v8::Promise> promise, v8::Local<v8::Value> reason);
  void remove(v8::Local<v8::Promise> promise);
  bool empty() const { return order_.empty(); }
  // The reason of the earliest rejection still without a handler.
  v8::Local<v8::Value> first_reason(v8::Isolate* isolate) const { return order_.front().reason.Get(isolate); }
  void clear();

 private:
  struct Entry {
    v8::Global<v8::Promise> promise;
    v8::Global<v8::Value> reason;
  };
  std::list<Entry> order_;
  std::unordered_multimap<int, std::list<Entry>::iterator> by_hash_;
};

struct AsyncCallSlot {
  v8::Local<v8::Promise::Resolver> resolver;
  std::optional<std::uint64_t> deferred_id;
};

}  // namespace detail

struct IsolateHandle::Shared {
  std::mutex mutex;
  v8::Isolate* isolate = nullptr;  // null once the isolate is disposed
  // The loop's wake-up, so a stop also ends a loop that waits on ops with no script running.
  std::weak_ptr<detail::PendingOps> ops;
  // Set by terminate(); consumed by the termination it causes (or by cancel_pending).
  std::atomic<bool> stop_requested{false};
};

struct JsRuntime::Impl {
  std::thread::id owner;
  // Scheduler: owned or borrowed.
  std::unique_ptr<boost::asio::io_context> owned_io;
  boost::asio::io_context* io = nullptr;

  // Snapshot plumbing.
  std::unique_ptr<v8::SnapshotCreator> creator;  // when will_snapshot (owns the isolate)
  SnapshotBlob snapshot;                         // bytes the isolate was made from
  std::unique_ptr<v8::StartupData> startup_data;
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator;

  v8::Isolate* isolate = nullptr;
  v8::Global<v8::Context> context;
  // The scripts run by execute_script_cached, by name, for create_code_cache.
  std::vector<std::pair<std::string, v8::Global<v8::UnboundScript>>> cached_scripts;
  v8::Global<v8::Function> uri_error;  // the realm's URIError, captured before any script

  OpState state;
  std::shared_ptr<IsolateHandle::Shared> handle = std::make_shared<IsolateHandle::Shared>();
  std::shared_ptr<detail::PendingOps> ops = std::make_shared<detail::PendingOps>();
  std::unordered_map<std::uint64_t, v8::Global<v8::Promise::Resolver>> pending;
  std::uint64_t next_op_id = 1;

  // Promises rejected without a handler, in order (cleared once reported).
  detail::Rejections rejections;

  std::size_t heap_limit = 0;
  bool heap_limit_hit = false;
  bool terminated = false;
  bool snapshotted = false;  // CreateBlob ran: the isolate may only be disposed

  std::uint64_t register_pending(v8::Local<v8::Promise::Resolver> resolver);
  // Settles one op's promise (isolate thread, inside scopes). Returns false when V8 failed.
  bool settle(v8::Local<v8::Context> ctx, v8::Local<v8::Promise::Resolver> resolver,
              OpResult result);
  // Turns an op error into the exception object of its class.
  v8::Local<v8::Value> make_exception(v8::Local<v8::Context> ctx, const OpError& error);
};

}  // namespace runtime::host
