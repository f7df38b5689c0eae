// Start-up progress messages from the service supervisor and how the dashboard applies them.
// Thread rule: messages are plain values; handle_progress_update runs under the App's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "cli/tui/app.hpp"

namespace brisendal::commands::dev {

struct ProgressUpdate {
  struct Step {
    std::string message;
    std::size_t current = 0;
    std::size_t total = 0;
  };
  struct Percent {
    std::uint16_t value = 0;
  };
  struct Complete {};
  struct Error {
    std::string message;
  };

  std::variant<Step, Percent, Complete, Error> value;
};

// current / total in percent, truncated and held to 0..65535 (NaN gives 0, x / 0 gives 65535).
std::uint16_t step_percent(std::size_t current, std::size_t total);

// Step sets the step texts, numbers and percent; Percent of 100 or more and Complete switch to the
// dashboard; Error keeps the text and switches to the error screen from any screen.
void handle_progress_update(tui::app::App& app, const ProgressUpdate& update);

}  // namespace brisendal::commands::dev
