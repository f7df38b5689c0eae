// Blocking pool: threads for blocking work (file I/O, SQLite, a worker's whole life). It grows on
// demand up to a cap, keeps idle threads a while for reuse, and refuses jobs beyond the cap.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/async/detail/pending_op.hpp"
#include "common/async/error.hpp"
#include "common/async/task.hpp"
#include "common/result.hpp"

namespace common::async {

struct BlockingPoolConfig {
  std::size_t max_threads = 512;                 // running + idle threads at most
  std::chrono::milliseconds keep_alive{10'000};  // an idle thread ends after this long
};

// A pool of detached threads; callable from any thread. A job is never queued behind another
// job: it goes to an idle thread or a new one, or is refused. Destroying the pool lets running
// jobs finish and ends idle threads.
class BlockingPool {
 public:
  explicit BlockingPool(BlockingPoolConfig config = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Starts `job` on a pool thread, or refuses it (PoolFull, PoolShutDown, ThreadStart) and
  // destroys it unrun. An exception escaping the job is logged and swallowed.
  Result<void, AsyncError> try_post(std::function<void()> job);
  // Threads alive (busy or idle) and idle threads now.
  std::size_t thread_count() const;
  std::size_t idle_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

namespace detail {

// Counts spawn_blocking jobs started from one io_context that have not finished posting back.
// The schedulers wait for zero before their io_context is destroyed, so a pool thread never
// posts into a destroyed context (dropping a scheduler waits for its blocking jobs).
class BlockingJobCount : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingJobCount;
  static inline boost::asio::execution_context::id id;
  explicit BlockingJobCount(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}
  void begin();
  void end();
  void wait_idle();

 private:
  void shutdown() override {}
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;  // guarded by mutex_
};

}  // namespace detail

// The process-wide pool used by post_blocking and spawn_blocking (never destroyed).
BlockingPool& blocking_pool();

// Starts `job` on the process-wide pool (callable from any thread).
Result<void, AsyncError> try_post_blocking(std::function<void()> job);

// As try_post_blocking; a refused job is logged as an error and destroyed unrun (which drops
// whatever it owns, such as the sending end of a reply channel).
void post_blocking(std::function<void()> job);

// Runs f() on the blocking pool; the coroutine resumes on its own executor afterwards.
// Exceptions thrown by f are rethrown in the awaiting coroutine; a refused job throws
// BlockingPoolError there (its error() says why). `f` is taken by value: the task starts lazily,
// after a temporary argument would already be gone.
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
Task<R> spawn_blocking(F f) {
  std::decay_t<F> fn(std::move(f));
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> out{};
  // `fn` and `out` live in this frame, which stays suspended until the job has posted back.
  // The initiation is a named local: g++ 12 may destroy a lambda temporary inside co_await twice.
  auto initiation = [&](auto handler) {
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    using Handler = decltype(handler);
    using Work = decltype(work);
    struct Call {
      Handler handler;
      Work work;
      detail::BlockingJobCount* jobs;
    };
    auto* jobs = &boost::asio::use_service<detail::BlockingJobCount>(
        boost::asio::query(work, boost::asio::execution::context));
    jobs->begin();
    // std::function needs a copyable job; the move-only handler rides in a shared box.
    auto call =
        std::make_shared<std::optional<Call>>(Call{std::move(handler), std::move(work), jobs});
    auto finish = [](std::shared_ptr<std::optional<Call>> c, std::exception_ptr e) {
      Call taken = std::move(**c);
      c->reset();
      detail::post_with_work(std::move(taken.work),
                             [h = std::move(taken.handler), e]() mutable { std::move(h)(e); });
      taken.jobs->end();  // the last touch of the io_context from this thread
    };
    auto posted = try_post_blocking([call, finish, &fn, &out] {
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          out.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      finish(call, error);
    });
    if (!posted) finish(call, std::make_exception_ptr(BlockingPoolError(posted.error())));
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(std::exception_ptr)>(std::move(initiation),
                                                                 boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace common::async
