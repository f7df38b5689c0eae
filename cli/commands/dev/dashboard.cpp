#include "cli/commands/dev/dashboard.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <deque>
#include <mutex>
#include <chrono>
#include <csignal>
#include <exception>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <variant>

#include "cli/commands/dev/dashboard_log.hpp"
#include "cli/commands/dev/dispatch.hpp"
#include "cli/commands/dev/held_children.hpp"
#include "cli/commands/dev/metrics.hpp"
#include "cli/commands/dev/supervisor.hpp"
#include "cli/tui/ui.hpp"
#include "common/async/spawn.hpp"
#include "common/async/timer.hpp"

namespace brisendal::commands::dev {
namespace {

using common::Err;
using common::ErrorValue;
using common::async::Task;
using tui::app::App;
using tui::app::AppCommand;
using tui::app::AppHandle;
using tui::app::ScreenMode;
using tui::events::Event;
using tui::events::KeyEventKind;
using tui::logger::LogEntry;
using tui::services::ServiceInfo;
using LoopResult = common::Result<void, ErrorValue>;
using namespace boost::asio::experimental::awaitable_operators;

// One message of any of the five sources.
using Message = std::variant<Event, LogEntry, AppCommand, ProgressUpdate, ServiceInfo>;
constexpr std::size_t kSources = std::variant_size_v<Message>;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Applies one message; the App's lock is held by the caller.
void apply(App& app, Message& message, const common::async::Executor& executor) {
  std::visit(Overloaded{
                 [&](Event& event) {
                   // Mouse reports, resizes and ticks only lead to the next frame.
                   const auto* key = std::get_if<Event::Key>(&event.value);
                   if (key != nullptr && key->kind == KeyEventKind::Press) handle_key_event(app, *key);
                 },
                 [&](LogEntry& entry) {
                   if (app.screen == ScreenMode::Loading) {
                     std::string line(tui::logger::level_glyph(entry.level));
                     line.append(" ").append(entry.message);
                     app.startup_lines.push_back(std::move(line));
                   }
                   app.add_log(std::move(entry));
                 },
                 [&](AppCommand& command) { handle_command(app, std::move(command), executor); },
                 [&](ProgressUpdate& update) { handle_progress_update(app, update); },
                 [&](ServiceInfo& info) { app.add_service(std::move(info)); },
             },
             message);
}

// What the five pumps have taken from their sources and the loop has not applied yet, one queue per
// source. Each source is read by a pump of its own that never races another wait, so nothing taken
// is ever lost to a cancelled wait. Thread rule: pumps push from their strands, the loop takes.
class Arrivals {
 public:
  void push(std::size_t source, Message message) {
    {
      std::lock_guard lock(mutex_);
      queues_[source].push_back(std::move(message));
    }
    wake.notify_one();
  }
  std::optional<Message> take(std::size_t source) {
    std::lock_guard lock(mutex_);
    auto& queue = queues_[source];
    if (queue.empty()) return std::nullopt;
    std::optional<Message> out(std::move(queue.front()));
    queue.pop_front();
    return out;
  }

  common::async::Notify wake;

 private:
  std::mutex mutex_;
  std::array<std::deque<Message>, kSources> queues_;  // guarded by mutex_
};

// Moves what `next` yields into the source's queue until the source ends or the pump is aborted.
template <class Next>
Task<void> pump(std::shared_ptr<Arrivals> arrivals, std::size_t source, Next next) {
  for (;;) {
    auto value = co_await next();
    if (!value) co_return;  // a closed source is left out from here on
    arrivals->push(source, Message(std::move(*value)));
  }
}

// The five pumps, stopped (and waited for) when the loop ends.
class Pumps {
 public:
  Pumps(const common::async::Executor& executor, DashboardInbox& in, std::shared_ptr<Arrivals> arrivals) {
    using common::async::spawn_abortable;
    handles_[0] = spawn_abortable(executor, pump(arrivals, 0, [&in] { return in.events.next(); }));
    handles_[1] = spawn_abortable(executor, pump(arrivals, 1, [&in] { return in.logs.recv(); }));
    handles_[2] = spawn_abortable(executor, pump(arrivals, 2, [&in] { return in.commands.recv(); }));
    handles_[3] = spawn_abortable(executor, pump(arrivals, 3, [&in] { return in.progress.recv(); }));
    handles_[4] = spawn_abortable(executor, pump(arrivals, 4, [&in] { return in.services.recv(); }));
  }
  Task<void> stop() {
    for (const auto& handle : handles_) handle.abort();
    for (const auto& handle : handles_) co_await handle.join();
  }

 private:
  std::array<common::async::TaskHandle, kSources> handles_;
};

LoopResult draw(tui::terminal::Terminal& terminal, App& app) {
  auto drawn = terminal.draw([&app](tui::terminal::Frame& frame) { tui::ui::render(frame, app); });
  if (!drawn) return Err(ErrorValue(drawn.error().to_string()));
  return LoopResult{};
}

}  // namespace

namespace {

// Applies what has arrived, one message per source in turn from a random first source, until
// nothing is left, a key quits or kMaxMessagesPerPass were applied. True when anything was.
bool apply_arrivals(App& app, Arrivals& arrivals, std::size_t start, const common::async::Executor& executor) {
  std::size_t applied = 0;
  for (bool any = true; any && !app.should_quit && applied < kMaxMessagesPerPass;) {
    any = false;
    for (std::size_t i = 0; i < kSources && !app.should_quit && applied < kMaxMessagesPerPass; ++i) {
      auto message = arrivals.take((start + i) % kSources);
      if (!message) continue;
      apply(app, *message, executor);
      any = true;
      ++applied;
    }
  }
  return applied > 0;
}

Task<LoopResult> run_passes(const AppHandle& shared, tui::terminal::Terminal& terminal, Arrivals& arrivals,
                            QuitRequest& quit, std::minstd_rand& random, const common::async::Executor& executor) {
  std::uniform_int_distribution<std::size_t> first_source(0, kSources - 1);
  for (;;) {
    {
      auto app = shared->lock();
      auto drawn = draw(terminal, *app);
      if (!drawn) co_return drawn;
    }
    for (;;) {
      if (quit.requested.load()) co_return LoopResult{};
      bool applied = false;
      bool should_quit = false;
      {
        auto app = shared->lock();
        applied = apply_arrivals(*app, arrivals, first_source(random), executor);
        should_quit = app->should_quit;
      }
      if (should_quit) co_return LoopResult{};
      if (applied) break;  // next frame
      // Every push and every quit request notifies; a wake-up stored meanwhile returns at once.
      co_await (arrivals.wake.notified() || quit.wake.notified());
    }
  }
}

}  // namespace

Task<LoopResult> dashboard_loop(AppHandle shared, tui::terminal::Terminal& terminal, DashboardInbox inbox,
                                QuitRequest& quit, std::minstd_rand& random, common::async::Executor executor) {
  auto arrivals = std::make_shared<Arrivals>();
  Pumps pumps(executor, inbox, arrivals);
  std::optional<LoopResult> result;
  std::exception_ptr failure;
  try {
    result.emplace(co_await run_passes(shared, terminal, *arrivals, quit, random, executor));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await pumps.stop();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

TerminalResult cleanup_terminal(TerminalGuard& terminal) { return terminal.leave(); }

namespace {

// The shutting-down screen stays at least this long.
constexpr std::chrono::milliseconds kShutdownScreen{500};

// Ends the dashboard: the shutting-down screen, the supervisor's tasks stopped, then every service
// process group (SIGTERM, SIGKILL after the grace); the screen stays until they are gone and at
// least kShutdownScreen.
Task<LoopResult> quit_sequence(const AppHandle& shared, tui::terminal::Terminal& terminal,
                               const common::async::TaskHandle& services_task,
                               const common::async::TaskHandle& metrics_task) {
  const auto shown = std::chrono::steady_clock::now();
  LoopResult drawn;
  {
    auto app = shared->lock();
    app->screen = ScreenMode::ShuttingDown;
    drawn = draw(terminal, *app);
  }
  services_task.abort();
  metrics_task.abort();
  co_await stop_held_children();
  co_await common::async::sleep_until(shown + kShutdownScreen);
  co_return drawn;
}

struct QuitSignals {
  explicit QuitSignals(const common::async::Executor& executor) : set(executor) {}
  boost::asio::signal_set set;
  std::shared_ptr<QuitRequest> quit = std::make_shared<QuitRequest>();
};

common::Result<void, ErrorValue> listen_for_quit(QuitSignals& signals) {
  for (int number : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    boost::system::error_code ec;
    signals.set.add(number, ec);
    if (ec) return Err(ErrorValue("Failed to install signal handler", ErrorValue(ec.message())));
  }
  signals.set.async_wait([quit = signals.quit](const boost::system::error_code& ec, int) {
    if (!ec) quit->request();
  });
  return {};
}

// The first failure of the run, the loop's before the quit's before the terminal's.
CommandResult first_failure(LoopResult ended, LoopResult stopped, TerminalResult given_back) {
  if (!ended) return Err(std::move(ended).error());
  if (!stopped) return Err(std::move(stopped).error());
  if (!given_back) return Err(std::move(given_back).error());
  return CommandResult{};
}

// Runs on a strand; tasks and commands go to `runtime`.
Task<void> dashboard(DevArgs args, common::async::Executor runtime, std::optional<CommandResult>& outcome) {
  auto strand = co_await boost::asio::this_coro::executor;
  QuitSignals quit_signals(strand);
  if (auto listening = listen_for_quit(quit_signals); !listening) {
    outcome.emplace(Err(std::move(listening).error()));
    co_return;
  }
  auto guard = TerminalGuard::enter();
  if (!guard) {
    // Without a terminal (a pipe, CI) the dashboard cannot run; the plain output can.
    const ErrorValue& error = guard.error();
    std::string message = error.message() + " (run `brisendal -q dev` for plain output)";
    outcome.emplace(Err(error.cause() ? ErrorValue(std::move(message), *error.cause())
                                      : ErrorValue(std::move(message))));
    co_return;
  }
  tui::terminal::Terminal terminal(STDOUT_FILENO);
  AppHandle shared = tui::app::make_shared_app(App(args.path, args.port));
  auto [log_tx, log_rx] = common::async::unbounded_channel<LogEntry>();
  auto [command_tx, command_rx] = common::async::unbounded_channel<AppCommand>();
  auto [progress_tx, progress_rx] = common::async::unbounded_channel<ProgressUpdate>();
  auto [service_tx, service_rx] = common::async::unbounded_channel<ServiceInfo>();
  // From here on the program's own log lines go into the dashboard's log.
  DashboardLogRoute log_route(log_tx);
  {
    auto app = shared->lock();
    app->log_sender = log_tx;
    app->command_sender = command_tx;
  }

  auto created = tui::events::EventHandler::create(std::chrono::milliseconds(100));
  if (!created) {
    (void)cleanup_terminal(**guard);
    outcome.emplace(Err(ErrorValue(created.error().to_string())));
    co_return;
  }
  std::optional<tui::events::EventHandler> events(std::move(created).value());

  common::async::TaskHandle services_task =
      start_services(runtime, args.path, args.port, args.tenant, args.open, log_tx, progress_tx, service_tx);
  common::async::TaskHandle metrics_task = common::async::spawn_abortable(runtime, start_metrics_monitor(shared));

  std::minstd_rand random{std::random_device{}()};
  LoopResult ended;
  try {
    ended = co_await dashboard_loop(shared, terminal,
                                    DashboardInbox{*events, log_rx, command_rx, progress_rx, service_rx},
                                    *quit_signals.quit, random, runtime);
  } catch (const std::exception& e) {
    ended = Err(ErrorValue("Unexpected failure", ErrorValue(e.what())));
  }
  LoopResult stopped = co_await quit_sequence(shared, terminal, services_task, metrics_task);
  // The reader thread ends before the terminal is given back, so it cannot take keys meant for
  // the shell.
  events.reset();
  TerminalResult given_back = cleanup_terminal(**guard);
  outcome.emplace(first_failure(std::move(ended), std::move(stopped), std::move(given_back)));
}

}  // namespace

CommandTask run_dashboard(DevArgs args) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::optional<CommandResult> outcome;
  // The loop's waits are cancelled when another source wins, which Asio requires to happen on
  // the waiting coroutine's own strand.
  co_await boost::asio::co_spawn(boost::asio::make_strand(executor), dashboard(std::move(args), executor, outcome),
                                 boost::asio::use_awaitable);
  if (!outcome) co_return Err(ErrorValue("Unexpected failure"));
  co_return std::move(*outcome);
}

}  // namespace brisendal::commands::dev
