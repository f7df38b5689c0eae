// The dashboard loop with the real event source on a pseudo-terminal, the real screens and key
// dispatch: what each source's messages do, a termination request ending a loop that waits, and a
// never-ending flood of log lines that cannot hold off the quit key.
#include "cli/commands/dev/dashboard.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/async/scheduler.hpp"

namespace brisendal::commands::dev {
namespace {

using namespace std::chrono_literals;
using tui::app::App;
using tui::app::AppCommand;
using tui::app::ScreenMode;
using tui::logger::LogEntry;
using tui::logger::LogLevel;
using tui::services::ServiceInfo;
using tui::services::ServiceKind;

class DashboardLoop : public ::testing::Test {
 protected:
  DashboardLoop() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    // As the terminal guard leaves it: keys arrive one by one.
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    tui::events::EventSourceOptions options;
    options.input_fd = slave_;
    auto created = tui::events::EventHandler::create(100ms, options);
    if (!created) throw std::runtime_error(created.error().to_string());
    events_.emplace(std::move(created).value());
  }
  ~DashboardLoop() override {
    events_.reset();
    ::close(master_);
    ::close(slave_);
    ::close(null_);
  }

  // Runs the loop on a strand until it ends; its result, or nothing when it has not ended within
  // the deadline (a quit is then requested so the test can finish).
  std::optional<bool> run_loop(std::chrono::seconds deadline = 60s) {
    auto done = std::make_shared<std::promise<bool>>();
    auto ended = done->get_future();
    boost::asio::co_spawn(
        boost::asio::make_strand(sched_.executor()),
        [this]() -> common::async::Task<bool> {
          auto result = co_await dashboard_loop(app_, terminal_,
                                                DashboardInbox{*events_, log_rx_, command_rx_, progress_rx_, service_rx_},
                                                quit_, random_, sched_.executor());
          co_return result.ok();
        },
        [done](std::exception_ptr e, bool ok) { done->set_value(!e && ok); });
    if (ended.wait_for(deadline) != std::future_status::ready) {
      quit_.request();
      ended.wait();
      return std::nullopt;
    }
    return ended.get();
  }

  void type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

  // Waits (with a generous deadline) until `done` holds for the App.
  template <class Pred>
  bool eventually(Pred done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      {
        auto app = app_->lock();
        if (done(*app)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  common::async::MultiThreadScheduler sched_{2};
  int master_ = -1;
  int slave_ = -1;
  int null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // where frames go
  std::optional<tui::events::EventHandler> events_;
  tui::terminal::Terminal terminal_{null_, 120, 45};
  tui::app::AppHandle app_ = tui::app::make_shared_app(App(".", 3001));
  std::pair<common::async::UnboundedSender<LogEntry>, common::async::UnboundedReceiver<LogEntry>> logs_ =
      common::async::unbounded_channel<LogEntry>();
  common::async::UnboundedSender<LogEntry>& log_tx_ = logs_.first;
  common::async::UnboundedReceiver<LogEntry>& log_rx_ = logs_.second;
  std::pair<common::async::UnboundedSender<AppCommand>, common::async::UnboundedReceiver<AppCommand>> commands_ =
      common::async::unbounded_channel<AppCommand>();
  common::async::UnboundedReceiver<AppCommand>& command_rx_ = commands_.second;
  std::pair<common::async::UnboundedSender<ProgressUpdate>, common::async::UnboundedReceiver<ProgressUpdate>> progress_ =
      common::async::unbounded_channel<ProgressUpdate>();
  common::async::UnboundedReceiver<ProgressUpdate>& progress_rx_ = progress_.second;
  std::pair<common::async::UnboundedSender<ServiceInfo>, common::async::UnboundedReceiver<ServiceInfo>> services_ =
      common::async::unbounded_channel<ServiceInfo>();
  common::async::UnboundedReceiver<ServiceInfo>& service_rx_ = services_.second;
  QuitRequest quit_;
  std::minstd_rand random_{7};
};

// Messages waiting on several sources at once all arrive (none is lost to the wait that lost);
// their order across sources is not defined.
TEST_F(DashboardLoop, EachSourcesMessagesReachTheState) {
  log_tx_.send(LogEntry(LogLevel::Warn, ServiceKind::Functions, "slow start"));
  progress_.first.send(ProgressUpdate{ProgressUpdate::Step{"Starting platform services...", 1, 3}});
  services_.first.send(ServiceInfo(ServiceKind::Platform, 3001));
  commands_.first.send(AppCommand{AppCommand::UpdateService{ServiceInfo(ServiceKind::Functions, 3002)}});
  std::thread quitter([this] {
    EXPECT_TRUE(eventually([](const App& app) {
      return !app.startup_lines.empty() && app.services.size() == 2 && app.loading_progress.step_index == 1;
    }));
    quit_.request();
  });
  EXPECT_EQ(run_loop(), std::optional<bool>(true));
  quitter.join();

  auto app = app_->lock();
  // Received while loading: a start-up line and a log entry.
  ASSERT_EQ(app->startup_lines.size(), 1u);
  EXPECT_EQ(app->startup_lines[0], "⚠ slow start");
  ASSERT_EQ(app->logs.size(), 1u);
  EXPECT_EQ(app->logs[0].message, "slow start");
  EXPECT_EQ(app->loading_progress.percent, 33);
  EXPECT_EQ(app->screen, ScreenMode::Loading);
}

TEST_F(DashboardLoop, LinesAfterTheLoadingScreenGoToTheLogOnly) {
  progress_.first.send(ProgressUpdate{ProgressUpdate::Complete{}});
  std::thread quitter([this] {
    EXPECT_TRUE(eventually([](const App& app) { return app.screen == ScreenMode::Dashboard; }));
    log_tx_.send(LogEntry(LogLevel::Info, ServiceKind::System, "later"));
    EXPECT_TRUE(eventually([](const App& app) { return app.logs.size() == 1; }));
    quit_.request();
  });
  EXPECT_EQ(run_loop(), std::optional<bool>(true));
  quitter.join();
  EXPECT_TRUE(app_->lock()->startup_lines.empty());
}

TEST_F(DashboardLoop, AFrameThatCannotBeWrittenEndsTheLoopWithItsError) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  tui::terminal::Terminal unwritable(full, 80, 24);
  auto done = std::make_shared<std::promise<std::string>>();
  auto ended = done->get_future();
  boost::asio::co_spawn(
      boost::asio::make_strand(sched_.executor()),
      [&]() -> common::async::Task<std::string> {
        auto result = co_await dashboard_loop(app_, unwritable,
                                              DashboardInbox{*events_, log_rx_, command_rx_, progress_rx_, service_rx_},
                                              quit_, random_, sched_.executor());
        co_return result.ok() ? std::string("ok") : result.error().message();
      },
      [done](std::exception_ptr e, std::string text) { done->set_value(e ? "exception" : text); });
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "cannot write to the terminal: No space left on device");
  ::close(full);
}

TEST_F(DashboardLoop, ATerminationRequestEndsALoopThatWaits) {
  // No tick and no message will wake the loop: only the request can.
  events_.reset();
  tui::events::EventSourceOptions options;
  options.input_fd = slave_;
  auto created = tui::events::EventHandler::create(std::chrono::hours(1), options);
  ASSERT_TRUE(created) << created.error().to_string();
  events_.emplace(std::move(created).value());
  int frames[2];
  ASSERT_EQ(::pipe2(frames, O_CLOEXEC), 0);
  tui::terminal::Terminal observed(frames[1], 80, 24);

  auto done = std::make_shared<std::promise<bool>>();
  auto ended = done->get_future();
  boost::asio::co_spawn(
      boost::asio::make_strand(sched_.executor()),
      [&]() -> common::async::Task<bool> {
        auto result = co_await dashboard_loop(app_, observed,
                                              DashboardInbox{*events_, log_rx_, command_rx_, progress_rx_, service_rx_},
                                              quit_, random_, sched_.executor());
        co_return result.ok();
      },
      [done](std::exception_ptr e, bool ok) { done->set_value(!e && ok); });
  // The first frame is out: the loop goes on to wait for its sources. The pause only makes it
  // likely that the request finds it waiting; a request that comes earlier must end it as well.
  char byte;
  ASSERT_EQ(::read(frames[0], &byte, 1), 1);
  std::this_thread::sleep_for(50ms);
  quit_.request();
  const bool in_time = ended.wait_for(60s) == std::future_status::ready;
  if (!in_time) {
    log_tx_.send(LogEntry(LogLevel::Info, ServiceKind::System, "wake"));  // so the test can end
    ended.wait();
  }
  EXPECT_TRUE(in_time) << "the request did not wake the waiting loop";
  EXPECT_TRUE(ended.get());
  ::close(frames[0]);
  ::close(frames[1]);
}

TEST_F(DashboardLoop, AFloodOfLogLinesCannotHoldOffTheQuitKey) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread flood([&] {
    auto tx = log_tx_;
    while (!stop.load()) {
      tx.send(LogEntry(LogLevel::Info, ServiceKind::Frontend, "line"));
      ++sent;
    }
  });
  std::thread typist([this] {
    // Once the loop is busy with the flood.
    EXPECT_TRUE(eventually([](const App& app) { return app.logs.size() > 100; }));
    type("q");
  });
  const auto ended = run_loop();
  stop = true;
  flood.join();
  typist.join();
  EXPECT_EQ(ended, std::optional<bool>(true)) << "the loop did not end within the deadline";
  EXPECT_TRUE(app_->lock()->should_quit);
  // Lines were still arriving: the loop ended before it had taken them all.
  EXPECT_TRUE(log_rx_.try_recv().has_value());
}

}  // namespace
}  // namespace brisendal::commands::dev
