#include "cli/tui/app.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

namespace brisendal::tui::app {
namespace {

char32_t ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char32_t>(c - 'A' + 'a') : static_cast<char32_t>(c);
}

// Calls `f` with each code point of `text` lower-cased with Unicode's full mapping (context
// included, such as a final sigma); an ill-formed sequence is U+FFFD. Stops when `f` returns true.
template <class F>
bool for_each_lower(std::string_view text, F&& f) {
  // An ASCII prefix lower-cases byte for byte whatever follows, so it needs no case map; a match
  // often ends inside it.
  std::size_t start = 0;
  for (; start < text.size() && static_cast<unsigned char>(text[start]) < 0x80; ++start) {
    if (f(ascii_lower(text[start]))) return true;
  }
  if (start == text.size()) return false;

  // The whole text is lower-cased (the context of the first other character may lie in the
  // prefix); its first `start` bytes are the prefix again. One case map for the process (used
  // read-only) and one result buffer per thread, so filtering allocates nothing per entry.
  static const UCaseMap* const case_map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &status);
    return U_SUCCESS(status) ? map : nullptr;
  }();
  thread_local std::string lowered;
  std::string_view source = text;
  if (case_map != nullptr && text.size() < static_cast<std::size_t>(INT32_MAX / 4)) {
    const auto length = static_cast<std::int32_t>(text.size());
    lowered.resize(text.size() + 16);
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t needed = ucasemap_utf8ToLower(case_map, lowered.data(),
                                               static_cast<std::int32_t>(lowered.size()),
                                               text.data(), length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lowered.resize(static_cast<std::size_t>(needed));
      status = U_ZERO_ERROR;
      needed = ucasemap_utf8ToLower(case_map, lowered.data(), needed, text.data(), length, &status);
    }
    if (U_SUCCESS(status)) source = std::string_view(lowered.data(), static_cast<std::size_t>(needed));
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(source.data());
  const auto length = static_cast<std::int32_t>(source.size());
  for (auto i = static_cast<std::int32_t>(start); i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (f(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c))) return true;
  }
  return false;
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
  for_each_lower(text, [&](char32_t c) {
    out.push_back(c);
    return false;
  });
  return out;
}

bool fuzzy_contains(std::string_view text, const std::u32string& lower_query) {
  if (lower_query.empty()) return true;
  std::size_t pos = 0;
  return for_each_lower(text, [&](char32_t c) {
    return c == lower_query[pos] && ++pos == lower_query.size();
  });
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

bool action_menu_for_stopped(const App& app) {
  if (app.action_menu_status) return *app.action_menu_status == services::ServiceStatus::Stopped;
  return app.selected_service < app.services.size() &&
         app.services[app.selected_service].status == services::ServiceStatus::Stopped;
}

}  // namespace brisendal::tui::app
