/*
 * Runs blocking jobs on detached threads that share one State with the pool object. Under the
 * mutex, try_post hands a job to an idle thread, starts a new thread with it or refuses it. A
 * worker runs its first job, then waits for further ones until its keep-alive time or the pool
 * ends. BlockingJobCount is separate and lets a caller wait until the jobs it counts have ended.
 */
#include "common/async/blocking_pool.hpp"

#include <string>
#include <system_error>
#include <thread>

#include "common/log.hpp"

namespace common::async {

// Each worker holds a shared pointer to this, so it outlives the pool object while detached
// threads still run.
struct BlockingPool::State {
  explicit State(BlockingPoolConfig c) : config(c) {}

  const BlockingPoolConfig config;
  mutable std::mutex mutex;
  std::condition_variable wake;
  // Guarded by mutex. `jobs` only ever holds jobs already promised to idle threads.
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool shut_down = false;
};

namespace {

// An exception that left the thread function would end the process, so everything is caught here.
void run_job(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    common::log::get("common::async")->error("blocking job failed: {}", e.what());
  } catch (...) {
    common::log::get("common::async")->error("blocking job failed with a non-standard exception");
  }
  job = nullptr;  // drop what the job owns before going idle
}

void worker_loop(std::shared_ptr<BlockingPool::State> state, std::function<void()> job) {
  run_job(job);
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    auto deadline = std::chrono::steady_clock::now() + state->config.keep_alive;
    bool woken = state->wake.wait_until(lock, deadline,
                                        [&] { return !state->jobs.empty() || state->shut_down; });
    --state->idle;
    // Checked before the reason for waking: a job handed over just as the time ran out or the pool
    // shut down still runs.
    if (!state->jobs.empty()) {
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
      lock.unlock();
      run_job(job);
      lock.lock();
      continue;
    }
    (void)woken;
    --state->threads;
    return;
  }
}

}  // namespace

BlockingPool::BlockingPool(BlockingPoolConfig config) : state_(std::make_shared<State>(config)) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->shut_down = true;
  }
  state_->wake.notify_all();
}

Result<void, AsyncError> BlockingPool::try_post(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->shut_down) return Err(AsyncError::pool_shut_down());
  // A promised thread counts as idle until it wakes. With two idle and one job waiting, one is
  // still free; with two waiting, a new thread is needed.
  if (state_->idle > state_->jobs.size()) {
    state_->jobs.push_back(std::move(job));
    lock.unlock();
    state_->wake.notify_one();
    return {};
  }
  if (state_->threads >= state_->config.max_threads) {
    return Err(AsyncError::pool_full(state_->config.max_threads));
  }
  // Counted before the start and under the lock, so concurrent callers cannot exceed the cap. A
  // failed start gives the place back.
  ++state_->threads;
  try {
    std::thread(worker_loop, state_, std::move(job)).detach();
  } catch (const std::system_error& e) {
    --state_->threads;
    return Err(AsyncError::thread_start(e.what()));
  }
  return {};
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

namespace detail {

void BlockingJobCount::begin() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void BlockingJobCount::end() {
  std::lock_guard lock(mutex_);
  // Notified under the lock: the waiter may destroy this object as soon as it sees zero.
  if (--running_ == 0) idle_.notify_all();
}

void BlockingJobCount::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace detail

BlockingPool& blocking_pool() {
  // Never deleted, so detached threads and late callers cannot meet a destroyed pool at process
  // exit.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

Result<void, AsyncError> try_post_blocking(std::function<void()> job) {
  return blocking_pool().try_post(std::move(job));
}

void post_blocking(std::function<void()> job) {
  auto posted = try_post_blocking(std::move(job));
  if (!posted) {
    common::log::get("common::async")->error("blocking job refused: {}", posted.error().message());
  }
}

}  // namespace common::async
