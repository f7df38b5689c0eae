// Start-up progress applied to the dashboard state.
#include <gtest/gtest.h>

#include <limits>

#include "cli/commands/dev/progress.hpp"

namespace brisendal::commands::dev {
namespace {

using tui::app::App;
using tui::app::ScreenMode;

// These tests cover the way from a start-up update to what the dashboard shows. step_percent turns
// a step and a total into a number, and handle_progress_update writes texts, percent, screen and
// error message into the App. Each update changes the App in place, so later ones build on earlier
// ones.
TEST(ProgressTest, StepPercentIsTruncatedAndHeldToItsRange) {
  struct Case {
    std::size_t current;
    std::size_t total;
    std::uint16_t percent;
  };
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  // Fractions are cut, not rounded: 2 of 3 gives 66. The limit is that of uint16_t and not 100, so
  // 7 of 5 gives 140, while 1 of 0 and kMax of 1 give 65535.
  const Case cases[] = {
      {2, 5, 40},     {1, 3, 33},     {2, 3, 66},        {1, 2, 50},  {3, 3, 100},
      {1, 0, 65535},  {0, 0, 0},      {7, 5, 140},       {0, 5, 0},   {kMax, 1, 65535},
      {kMax, kMax, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(step_percent(c.current, c.total), c.percent) << c.current << "/" << c.total;
  }
}

TEST(ProgressTest, StepSetsTheTextsAndNumbersAndKeepsTheScreen) {
  App app(".", 3001);
  handle_progress_update(app, ProgressUpdate{ProgressUpdate::Step{"Starting platform...", 2, 5}});
  EXPECT_EQ(app.loading_progress.current_step, "Starting platform...");
  EXPECT_EQ(app.loading_progress.step_detail, "Starting platform...");
  EXPECT_EQ(app.loading_progress.step_index, 2U);
  EXPECT_EQ(app.loading_progress.step_count, 5U);
  EXPECT_EQ(app.loading_progress.percent, 40);
  EXPECT_EQ(app.screen, ScreenMode::Loading);

  // A total of 0 yields a percent far above 100, yet the screen stays on Loading, because a Step
  // never opens the dashboard by its number.
  handle_progress_update(app, ProgressUpdate{ProgressUpdate::Step{"odd", 1, 0}});
  EXPECT_EQ(app.loading_progress.percent, 65535);
  EXPECT_EQ(app.screen, ScreenMode::Loading);
}

TEST(ProgressTest, ScreenChanges) {
  struct Case {
    ScreenMode before;
    ProgressUpdate update;
    ScreenMode after;
    std::uint16_t percent;
  };
  // A Percent of 100 or more opens the dashboard and is stored as given, even 250. Complete sets
  // 100 itself. Error switches the screen from either state and leaves the percent at the new
  // App's 0.
  const Case cases[] = {
      {ScreenMode::Loading, {ProgressUpdate::Percent{99}}, ScreenMode::Loading, 99},
      {ScreenMode::Loading, {ProgressUpdate::Percent{100}}, ScreenMode::Dashboard, 100},
      {ScreenMode::Loading, {ProgressUpdate::Percent{250}}, ScreenMode::Dashboard, 250},
      {ScreenMode::Loading, {ProgressUpdate::Complete{}}, ScreenMode::Dashboard, 100},
      {ScreenMode::Dashboard, {ProgressUpdate::Error{"boom"}}, ScreenMode::Error, 0},
      {ScreenMode::Loading, {ProgressUpdate::Error{"boom"}}, ScreenMode::Error, 0},
  };
  for (const Case& c : cases) {
    App app(".", 3001);
    app.screen = c.before;
    handle_progress_update(app, c.update);
    EXPECT_EQ(app.screen, c.after) << c.update.value.index();
    EXPECT_EQ(app.loading_progress.percent, c.percent) << c.update.value.index();
  }
}

TEST(ProgressTest, ErrorReplacesAnEarlierMessage) {
  App app(".", 3001);
  handle_progress_update(app, ProgressUpdate{ProgressUpdate::Error{"first"}});
  // The latest error wins; messages are not joined or queued.
  handle_progress_update(app, ProgressUpdate{ProgressUpdate::Error{"second"}});
  EXPECT_EQ(app.error_message, "second");
}

}  // namespace
}  // namespace brisendal::commands::dev
