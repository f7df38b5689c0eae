// The dashboard's state record: log ring, services list, formatters and the log view filter.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cli/tui/app.hpp"

namespace brisendal::tui::app {
namespace {

using logger::LogEntry;
using logger::LogLevel;
using services::ServiceInfo;
using services::ServiceKind;
using services::ServiceStatus;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Builds a log entry from its text alone; the defaults, Platform and Info, serve tests that look
// at text, order or count.
LogEntry entry(std::string message, ServiceKind source = ServiceKind::Platform,
               LogLevel level = LogLevel::Info) {
  return LogEntry(level, source, std::move(message));
}

TEST(AppTest, StartsWithTheInitialValues) {
  // Read before the App exists, so its start time may be equal or later but not earlier.
  const auto before = Clock::now();
  App app("/tmp/project", 3001);
  EXPECT_GE(app.start_time, before);
  EXPECT_EQ(app.project_path, "/tmp/project");
  EXPECT_EQ(app.platform_port, 3001);
  EXPECT_EQ(app.max_logs, 10000U);
  EXPECT_EQ(app.logs.capacity(), 10000U);
  EXPECT_TRUE(app.logs.empty());
  EXPECT_EQ(app.loading_progress.current_step, "Initializing...");
  EXPECT_EQ(app.loading_progress.step_count, 5U);
  EXPECT_EQ(app.loading_progress.percent, 0);
  EXPECT_EQ(app.screen, ScreenMode::Loading);
  EXPECT_EQ(app.focus, FocusArea::Logs);
  EXPECT_EQ(app.log_tab, LogTab::All);
  EXPECT_EQ(app.min_level, LogLevel::Info);
  EXPECT_TRUE(app.follow_logs);
  EXPECT_TRUE(app.show_timestamps);
  // Four flags share one check: a failure means at least one of them started as true, without
  // saying which.
  EXPECT_FALSE(app.search_mode || app.show_help || app.show_action_menu || app.should_quit);
  EXPECT_FALSE(app.log_sender.has_value());
  EXPECT_FALSE(app.command_sender.has_value());
}

TEST(AppTest, TheRingKeepsTheNewestTenThousandEntries) {
  App app(".", 3001);
  // One entry more than the capacity: "0" falls out, so the front is "1" and the back is "10000".
  for (int i = 0; i < 10001; ++i) app.add_log(entry(std::to_string(i)));
  ASSERT_EQ(app.logs.size(), 10000U);
  EXPECT_EQ(app.logs.front().message, "1");
  EXPECT_EQ(app.logs.back().message, "10000");
}

TEST(AppTest, FollowingResetsTheScrollAndPausedKeepsIt) {
  App app(".", 3001);
  // A new App follows its logs, so the next add_log sets this 7 back to 0; with follow_logs off,
  // the second add_log below leaves it alone.
  app.log_scroll = 7;
  app.add_log(entry("a"));
  EXPECT_EQ(app.log_scroll, 0U);

  app.follow_logs = false;
  app.log_scroll = 7;
  app.add_log(entry("b"));
  EXPECT_EQ(app.log_scroll, 7U);
}

TEST(AppTest, AddServiceReplacesItsKindInPlaceAndAppendsNewKinds) {
  App app(".", 3001);
  app.add_service(ServiceInfo(ServiceKind::Platform, 3001));
  app.add_service(ServiceInfo(ServiceKind::Functions, 3002));
  // A second Platform record, differing in status, must take over index 0 rather than move behind
  // Functions. Frontend, a new kind, then lands at index 2.
  ServiceInfo running(ServiceKind::Platform, 3001);
  running.status = ServiceStatus::Running;
  app.add_service(running);
  app.add_service(ServiceInfo(ServiceKind::Frontend, 5173));

  ASSERT_EQ(app.services.size(), 3U);
  EXPECT_EQ(app.services[0].kind, ServiceKind::Platform);
  EXPECT_EQ(app.services[0].status, ServiceStatus::Running);
  EXPECT_EQ(app.services[1].kind, ServiceKind::Functions);
  EXPECT_EQ(app.services[2].kind, ServiceKind::Frontend);
}

// Threads that change the record at once through the guard lose nothing (and ThreadSanitizer sees
// no race): each guard excludes the others for as long as it lives.
TEST(AppTest, SharedAppGuardsTheRecord) {
  auto shared = make_shared_app(App(".", 3001));
  // 4 threads times 2000 rounds make 8000 entries, under the ring's 10000, so the final size would
  // reveal a single lost entry.
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < kRounds; ++i) {
        // The guard lives to the end of the round and so covers the read, the add and the write.
        // The scroll has to be read before add_log, which resets it to 0 while the App follows its
        // logs.
        auto app = shared->lock();
        // A read, then a write based on it: lost when two threads interleave.
        const std::size_t seen = app->log_scroll;
        app->add_log(entry("x"));
        app->log_scroll = seen + 1;
      }
    });
  }
  // After the joins no thread holds the guard or changes the record, so the totals read below are
  // final.
  for (auto& thread : threads) thread.join();
  auto app = shared->lock();
  EXPECT_EQ(app->log_scroll, std::size_t{kThreads * kRounds});
  EXPECT_EQ(app->logs.size(), App::kMaxLogs < kThreads * kRounds ? App::kMaxLogs : std::size_t{kThreads * kRounds});
}

}  // namespace
}  // namespace brisendal::tui::app
