#include "cli/tui/app.hpp"

#include <algorithm>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace brisendal::tui::app {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char32_t ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char32_t>(c - 'A' + 'a') : static_cast<char32_t>(c);
}

}  // namespace

std::optional<ServiceKind> tab_kind(LogTab tab) {
  switch (tab) {
    case LogTab::All:
      return std::nullopt;
    case LogTab::Platform:
      return ServiceKind::Platform;
    case LogTab::Functions:
      return ServiceKind::Functions;
    case LogTab::Frontend:
      return ServiceKind::Frontend;
  }
  return std::nullopt;
}

std::u32string lower_code_points(std::string_view text) {
  std::u32string out;
  if (is_ascii(text)) {
    out.reserve(text.size());
    for (char c : text) out.push_back(ascii_lower(c));
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  out.reserve(static_cast<std::size_t>(u.length()));
  for (std::int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    out.push_back(static_cast<char32_t>(u.char32At(i)));
  }
  return out;
}

bool fuzzy_contains(std::string_view text, const std::u32string& lower_query) {
  if (lower_query.empty()) return true;
  std::size_t pos = 0;
  if (is_ascii(text)) {
    for (char c : text) {
      if (ascii_lower(c) == lower_query[pos] && ++pos == lower_query.size()) return true;
    }
    return false;
  }
  for (char32_t c : lower_code_points(text)) {
    if (c == lower_query[pos] && ++pos == lower_query.size()) return true;
  }
  return false;
}

LogFilter::LogFilter(LogTab tab, LogLevel min_level, std::string_view query)
    : tab_(tab), min_level_(min_level), query_(lower_code_points(query)) {}

bool LogFilter::passes(const LogEntry& entry) const {
  if (const auto kind = tab_kind(tab_); kind && entry.source != *kind) return false;
  if (entry.level < min_level_) return false;
  return fuzzy_contains(entry.message, query_);
}

App::App(std::filesystem::path project_path, std::uint16_t platform_port)
    : project_path(std::move(project_path)),
      start_time(Clock::now()),
      platform_port(platform_port) {}

void App::add_log(LogEntry entry) {
  // The ring's capacity follows max_logs; a smaller limit keeps the newest entries.
  if (logs.capacity() != max_logs) logs.rset_capacity(max_logs);
  if (max_logs > 0) logs.push_back(std::move(entry));  // a full ring drops its front entry
  if (follow_logs) log_scroll = 0;
}

void App::add_service(ServiceInfo info) {
  const auto same_kind = std::find_if(services.begin(), services.end(),
                                      [&](const ServiceInfo& s) { return s.kind == info.kind; });
  if (same_kind != services.end()) {
    *same_kind = std::move(info);
  } else {
    services.push_back(std::move(info));
  }
}

LogFilter App::log_filter() const { return LogFilter(log_tab, min_level, search_query); }

std::vector<const LogEntry*> App::filtered_logs() const {
  const LogFilter filter = log_filter();
  std::vector<const LogEntry*> out;
  for (const LogEntry& entry : logs) {
    if (filter.passes(entry)) out.push_back(&entry);
  }
  return out;
}

std::size_t App::filtered_log_count() const {
  const LogFilter filter = log_filter();
  return static_cast<std::size_t>(
      std::count_if(logs.begin(), logs.end(), [&](const LogEntry& e) { return filter.passes(e); }));
}

}  // namespace brisendal::tui::app
