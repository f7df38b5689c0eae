// The dashboard's record of one supervised service: its kind, status, address, process and
// resource history, with the glyphs, names and colours the screens use for kinds and statuses.
// Thread rule: plain values; the copies inside the App are guarded by the App's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "cli/terminal/color.hpp"

namespace brisendal::tui::services {

using Clock = std::chrono::steady_clock;

// Stored in one byte; the value gives the order.
enum class ServiceStatus : std::uint8_t {
  Starting = 0,
  Running = 1,
  Stopping = 2,
  Stopped = 3,
  Error = 4,
  Restarting = 5,
};

// System marks the dev command's own log lines and never names a service.
enum class ServiceKind : std::uint8_t {
  Platform = 0,
  Functions = 1,
  Frontend = 2,
  System = 3,
};

// "Starting", "Running", ... (the variant name).
std::string_view status_name(ServiceStatus status);
// "⟳", "●", "◐", "○", "✕", "↻".
std::string_view status_glyph(ServiceStatus status);
Color status_color(ServiceStatus status);

// "🚀", "⚡", "🎨"; empty for System.
std::string_view kind_icon(ServiceKind kind);
// "Platform API", "Functions Server", "Frontend Dev"; empty for System.
std::string_view kind_display_name(ServiceKind kind);
// "Platform", "Functions", "Frontend", "System".
std::string_view kind_log_label(ServiceKind kind);
Color kind_log_label_color(ServiceKind kind);

// Resource history of one service: always exactly kHistoryLength samples, oldest first. The
// sampler drops the front sample before it appends a new one (push_sample does both).
struct ServiceMetrics {
  static constexpr std::size_t kHistoryLength = 60;

  std::deque<double> cpu_history = std::deque<double>(kHistoryLength, 0.0);     // percent
  std::deque<double> memory_history = std::deque<double>(kHistoryLength, 0.0);  // MiB

  // Drops the oldest sample of each history and appends the new one.
  void push_sample(double cpu_percent, double memory_mib);
};

struct ServiceInfo {
  ServiceKind kind = ServiceKind::Platform;
  ServiceStatus status = ServiceStatus::Stopped;
  std::string url;
  std::uint16_t port = 0;
  std::optional<std::uint32_t> pid;
  std::optional<Clock::time_point> start_time;  // when the service last became Running
  ServiceMetrics metrics;
  std::optional<std::string> last_error;
  Clock::time_point last_update;

  // A stopped service of `kind` on its own `port`: Platform "http://localhost:{port}", Functions
  // "http://localhost:{port}/api", Frontend "http://localhost:5173" whatever the port.
  ServiceInfo(ServiceKind kind, std::uint16_t port);

  // "-" without a start time, else "{d}d {h}h", "{h}h {m}m", "{m}m {s}s" or "{s}s".
  std::string format_uptime() const;
  std::string format_uptime_at(Clock::time_point now) const;
};

}  // namespace brisendal::tui::services
