/*
 * Gives service statuses and kinds their names, glyphs, labels and colours from two constant
 * tables, and fills and formats the per-service record. The public lookups go through words(),
 * which uses the enum's value as the row number, so table order and enum order must change
 * together. The rest seeds a record with its URL, shifts new samples into its histories and turns
 * its start time into short uptime text.
 */
#include "cli/tui/services.hpp"

#include <array>
#include <fmt/format.h>

namespace brisendal::tui::services {
namespace {

struct StatusWords {
  std::string_view name;
  std::string_view glyph;
  Color color;
};

// Indexed by the stored value.
constexpr std::array<StatusWords, 6> kStatusWords{{
    {"Starting", "⟳", Color::Yellow},
    {"Running", "●", Color::Green},
    {"Stopping", "◐", Color::Yellow},
    {"Stopped", "○", Color::Gray},
    {"Error", "✕", Color::Red},
    {"Restarting", "↻", Color::Blue},
}};

struct KindWords {
  std::string_view icon;
  std::string_view display_name;
  std::string_view log_label;
  Color log_label_color;
};

constexpr std::array<KindWords, 4> kKindWords{{
    {"🚀", "Platform API", "Platform", Color::Blue},
    {"⚡", "Functions Server", "Functions", Color::Green},
    {"🎨", "Frontend Dev", "Frontend", Color::Magenta},
    {"", "", "System", Color::Gray},
}};

// The at() call checks the index, so a value cast from outside the enum throws std::out_of_range
// instead of reading past the table.
const StatusWords& words(ServiceStatus status) {
  return kStatusWords.at(static_cast<std::size_t>(status));
}
const KindWords& words(ServiceKind kind) { return kKindWords.at(static_cast<std::size_t>(kind)); }

}  // namespace

std::string_view status_name(ServiceStatus status) { return words(status).name; }
std::string_view status_glyph(ServiceStatus status) { return words(status).glyph; }
Color status_color(ServiceStatus status) { return words(status).color; }

std::string_view kind_icon(ServiceKind kind) { return words(kind).icon; }
std::string_view kind_display_name(ServiceKind kind) { return words(kind).display_name; }
std::string_view kind_log_label(ServiceKind kind) { return words(kind).log_label; }
Color kind_log_label_color(ServiceKind kind) { return words(kind).log_label_color; }

void ServiceMetrics::push_sample(double cpu_percent, double memory_mib) {
  // pop_front on an empty deque is undefined, hence the check. With 60 samples the length stays
  // 60; an emptied history would hold one sample from then on.
  if (!cpu_history.empty()) cpu_history.pop_front();
  cpu_history.push_back(cpu_percent);
  if (!memory_history.empty()) memory_history.pop_front();
  memory_history.push_back(memory_mib);
}

ServiceInfo::ServiceInfo(ServiceKind kind, std::uint16_t port)
    : kind(kind), port(port), last_update(Clock::now()) {
  switch (kind) {
    case ServiceKind::Platform:
      url = fmt::format("http://localhost:{}", port);
      break;
    case ServiceKind::Functions:
      url = fmt::format("http://localhost:{}/api", port);
      break;
    case ServiceKind::Frontend:
      url = "http://localhost:5173";
      break;
    case ServiceKind::System:
      break;
  }
}

std::string ServiceInfo::format_uptime() const { return format_uptime_at(Clock::now()); }

std::string ServiceInfo::format_uptime_at(Clock::time_point now) const {
  if (!start_time) return "-";
  // A start later than now counts as zero; a negative count would wrap to a huge number in the
  // unsigned cast.
  const auto elapsed = now > *start_time ? now - *start_time : Clock::duration::zero();
  const auto e = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  const auto d = e / 86400;
  const auto h = (e % 86400) / 3600;
  const auto m = (e % 3600) / 60;
  const auto s = e % 60;
  // The largest non-zero unit picks the form: 90061 s gives "1d 1h", 3600 s "1h 0m" and 59 s
  // "59s".
  if (e >= 86400) return fmt::format("{}d {}h", d, h);
  if (h >= 1) return fmt::format("{}h {}m", h, m);
  if (m >= 1) return fmt::format("{}m {}s", m, s);
  return fmt::format("{}s", s);
}

}  // namespace brisendal::tui::services
