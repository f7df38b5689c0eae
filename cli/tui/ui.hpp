// One frame of the dev dashboard, chosen by the App's screen: the loading screen, the dashboard
// (header, services, logs, footer, help overlay, action menu), the error screen or the shutting-
// down screen. Only reads the App. Thread rule: runs on the dev loop's task with the App's lock
// held, inside the terminal's draw call.
#pragma once

#include <cstdint>
#include <string>

#include "cli/terminal/frame.hpp"
#include "cli/tui/app.hpp"

namespace brisendal::tui::ui {

// Draws the whole frame from `app`.
void render(terminal::Frame& frame, const app::App& app);
// The same with the uptimes as at `now`.
void render(terminal::Frame& frame, const app::App& app, services::Clock::time_point now);

// The rectangle centred in `r` covering `percent_x` of its width and `percent_y` of its height.
terminal::Rect centered_rect(std::uint16_t percent_x, std::uint16_t percent_y, terminal::Rect r);

// The header's uptime: "MM:SS" below an hour, else "HH:MM:SS" with the hours unwrapped.
std::string format_header_uptime(std::uint64_t seconds);

}  // namespace brisendal::tui::ui
