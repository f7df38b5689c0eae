// What the preview prints for the user: the banner, the running lines and a start-up spinner.
// Thread rule: the text functions are pure; a Spinner is driven by the task that made it and
// ticks on a timer of the given executor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "cli/commands/preview/preview.hpp"
#include "cli/commands/preview/settings.hpp"
#include "common/async/scheduler.hpp"
#include "site/manifest.hpp"

namespace brisendal::commands::preview {

// "🚀 Starting preview server..." and the indented lines of the options in force, closed by an
// empty line.
std::string banner_text(const PreviewArgs& args, const WorkingValues& values,
                        const site::manifest::Manifest& manifest,
                        const std::filesystem::path& bundle);

// "✅ Preview server running!" with the local and network addresses and the stop hint.
std::string running_text(std::uint16_t port, std::string_view network_address);

// A one-line spinner ("⠋ Creating platform services...") redrawn every 100 ms while start-up
// runs. It draws only on a terminal; elsewhere it does nothing.
class Spinner {
 public:
  Spinner(common::async::Executor executor, std::string message);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void set_message(std::string message);
  // Stops ticking and clears the line.
  void finish_and_clear();
  // Stops ticking and leaves the last line on the screen (start-up failed).
  void abandon();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brisendal::commands::preview
