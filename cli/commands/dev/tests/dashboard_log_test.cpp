// While the dashboard owns the terminal the program's log lines reach its log as System lines;
// once the route ends they go where they went before.
#include "cli/commands/dev/dashboard_log.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"

namespace brisendal::commands::dev {
namespace {

using spdlog::level::level_enum;
using tui::logger::LogEntry;
using tui::logger::LogLevel;

TEST(DashboardLog, LinesGoIntoTheDashboardWhileRoutedAndBackAfterwards) {
  // Installed before the route, so this sink is where the lines go before and after it; trace
  // level keeps any line from being filtered out.
  common::log::CaptureGuard capture(level_enum::trace);
  auto [tx, rx] = common::async::unbounded_channel<LogEntry>();
  // Fetched before the route begins, while `later` is made during it: both existing and new
  // loggers must be redirected.
  auto server = common::log::get("dev_server");
  {
    DashboardLogRoute route(tx);
    server->warn("port {} taken", 3001);
    auto later = common::log::get("brisendal::later");  // made while routed
    later->error("late");
    // try_recv does not wait, so the entry must already be in the channel when warn() returns. The
    // logger's name becomes a prefix of the message.
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message, "dev_server: port 3001 taken");
    EXPECT_EQ(first->level, LogLevel::Warn);
    EXPECT_EQ(first->source, tui::services::ServiceKind::System);
    auto second = rx.try_recv();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->message, "brisendal::later: late");
    EXPECT_FALSE(capture.sink().contains("taken"));
  }
  server->info("after the dashboard");
  // Leaving the block destroyed the route, so this line must skip the channel and reach the
  // captured sink again.
  EXPECT_FALSE(rx.try_recv());
  EXPECT_TRUE(capture.sink().contains("after the dashboard"));
}

TEST(DashboardLog, LevelsMapOntoTheDashboardsLevels) {
  const std::pair<level_enum, LogLevel> rows[] = {
      {level_enum::trace, LogLevel::Trace}, {level_enum::debug, LogLevel::Debug}, {level_enum::info, LogLevel::Info},
      {level_enum::warn, LogLevel::Warn},   {level_enum::err, LogLevel::Error},   {level_enum::critical, LogLevel::Error},
  };
  // Both err and critical become Error, so that distinction is lost in the dashboard.
  for (const auto& [from, to] : rows) EXPECT_EQ(dashboard_level(from), to) << static_cast<int>(from);
}

}  // namespace
}  // namespace brisendal::commands::dev
