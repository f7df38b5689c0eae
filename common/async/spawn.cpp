/*
 * Runs a coroutine on its own strand and lets handles abort it or wait for its end. The handles,
 * the coroutine and its completion handler share one SpawnedTask, which carries the cancellation
 * signal, the two flags and the wake-up for join(). An abort sets a flag for a task that has not
 * begun and posts a signal to the strand for one that has.
 */
#include "common/async/spawn.hpp"

#include <atomic>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/notify.hpp"
#include "common/log.hpp"

namespace common::async {

namespace detail {
struct SpawnedTask {
  explicit SpawnedTask(Executor executor) : strand(boost::asio::make_strand(std::move(executor))) {}
  boost::asio::strand<Executor> strand;
  // Emitted on the strand only, where the task runs, as Asio requires.
  boost::asio::cancellation_signal cancel;
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};
  Notify done;
};
}  // namespace detail

namespace {
// An abort that comes before the task has reached its first wait finds no wait to end; the flag,
// read on the strand, stops such a task before it begins.
Task<void> unless_aborted(std::shared_ptr<detail::SpawnedTask> state, Task<void> task) {
  if (state->abort_requested.load()) co_return;
  co_await std::move(task);
}
}  // namespace

void TaskHandle::abort() const {
  if (!state_) return;
  state_->abort_requested.store(true);
  boost::asio::post(state_->strand, [state = state_] {
    // Runs on the strand, so it cannot overlap the task's own steps; a task that ended before this
    // ran is left alone.
    if (!state->finished.load()) state->cancel.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskHandle::is_finished() const { return !state_ || state_->finished.load(); }

Task<void> TaskHandle::join() const {
  if (!state_) co_return;
  // Keeps the flag and the Notify alive across the wait even if this handle is destroyed
  // meanwhile.
  auto state = state_;
  while (!state->finished.load()) co_await state->done.notified();
}

TaskHandle spawn_abortable(Executor executor, Task<void> task) {
  auto state = std::make_shared<detail::SpawnedTask>(std::move(executor));
  // The handler's copy of state keeps the signal behind the slot alive until the task ends, even
  // when every handle has been dropped.
  boost::asio::co_spawn(state->strand, unless_aborted(state, std::move(task)),
                        boost::asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e) {
                          if (e) {
                            try {
                              // Rethrown only to sort it by type; a caught failure ends here
                              // instead of leaving through the thread that runs the executor.
                              std::rethrow_exception(e);
                            } catch (const boost::system::system_error& error) {
                              // A wait ended by abort() throws this code, so it counts as a normal
                              // end and is not logged.
                              if (error.code() != boost::asio::error::operation_aborted)
                                common::log::get("common::async")->error("task failed: {}", error.what());
                            } catch (const std::exception& error) {
                              common::log::get("common::async")->error("task failed: {}", error.what());
                            } catch (...) {
                              common::log::get("common::async")->error("task failed with a non-standard exception");
                            }
                          }
                          // Set before the wake-up, so that a woken join() reads true and leaves
                          // its loop instead of waiting again.
                          state->finished.store(true);
                          state->done.notify_waiters();
                        }));
  return TaskHandle(std::move(state));
}

}  // namespace common::async
