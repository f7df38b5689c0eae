/*
 * Applies start-up progress messages to the App's loading state and switches the screen when
 * loading ends or fails. Step updates change only the progress fields, even at 100 %; leaving for
 * the dashboard takes a Percent of 100 or more, or Complete.
 */
#include "cli/commands/dev/progress.hpp"

#include <cmath>

namespace brisendal::commands::dev {

using tui::app::ScreenMode;

// 1 of 3 gives 33.3 and is cut to 33. A zero total is not rejected beforehand: 0 of 0 is NaN and
// gives 0, while 2 of 0 is infinite and gives 65535.
std::uint16_t step_percent(std::size_t current, std::size_t total) {
  const float percent = static_cast<float>(current) / static_cast<float>(total) * 100.0F;
  // Held to the target's range before the conversion, which is undefined outside it.
  if (std::isnan(percent) || percent <= 0.0F) return 0;
  if (percent >= 65535.0F) return 65535;
  return static_cast<std::uint16_t>(percent);
}

void handle_progress_update(tui::app::App& app, const ProgressUpdate& update) {
  auto& progress = app.loading_progress;
  if (const auto* step = std::get_if<ProgressUpdate::Step>(&update.value)) {
    progress.step_index = step->current;
    progress.step_count = step->total;
    progress.step_detail = step->message;
    progress.current_step = step->message;
    progress.percent = step_percent(step->current, step->total);
  } else if (const auto* percent = std::get_if<ProgressUpdate::Percent>(&update.value)) {
    progress.percent = percent->value;
    if (percent->value >= 100) app.screen = ScreenMode::Dashboard;
  } else if (std::holds_alternative<ProgressUpdate::Complete>(update.value)) {
    progress.percent = 100;
    app.screen = ScreenMode::Dashboard;
  } else if (const auto* error = std::get_if<ProgressUpdate::Error>(&update.value)) {
    app.error_message = error->message;
    app.screen = ScreenMode::Error;
  }
}

}  // namespace brisendal::commands::dev
