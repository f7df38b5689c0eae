// The record the dev dashboard is drawn from: services, the ring of log lines, start-up progress
// and the view settings. Thread rule: one App per dashboard run, inside a SharedApp; every member
// function runs with the SharedApp's mutex held by its caller and never waits.
#pragma once

#include <boost/circular_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/tui/logger.hpp"
#include "cli/tui/services.hpp"
#include "common/async/channel.hpp"

namespace brisendal::tui::app {

using logger::LogEntry;
using logger::LogLevel;
using services::Clock;
using services::ServiceInfo;
using services::ServiceKind;

// Stored in one byte; the value gives the order.
enum class ScreenMode : std::uint8_t { Loading = 0, Dashboard = 1, Error = 2, ShuttingDown = 3 };
enum class FocusArea : std::uint8_t { Services = 0, Logs = 1 };
enum class LogTab : std::uint8_t { All = 0, Platform = 1, Functions = 2, Frontend = 3 };

// The service kind a log tab shows; none for All.
std::optional<ServiceKind> tab_kind(LogTab tab);

struct LoadingProgress {
  std::string current_step = "Initializing...";  // the loading screen's footer
  std::string step_detail;                        // the progress gauge's title
  std::size_t step_index = 0;
  std::size_t step_count = 5;
  std::uint16_t percent = 0;  // may exceed 100; the gauge clamps
};

// A request from the dashboard to the dev loop.
struct AppCommand {
  struct RestartService {
    ServiceKind kind;
  };
  struct StopService {
    ServiceKind kind;
  };
  struct StartService {
    ServiceKind kind;
  };
  struct UpdateService {
    ServiceInfo info;
  };
  struct ClearLogs {};
  struct ExportLogs {
    std::string path;
  };

  std::variant<RestartService, StopService, StartService, UpdateService, ClearLogs, ExportLogs>
      value;
};

// The log view's filter, prepared once from the App's settings (the query lower-cased once) and
// then tested against each entry.
class LogFilter {
 public:
  LogFilter(LogTab tab, LogLevel min_level, std::string_view query);

  // The entry's source fits the tab (System only under All), its level is at least the minimum,
  // and the query is empty or a case-insensitive subsequence of its message.
  bool passes(const LogEntry& entry) const;

 private:
  LogTab tab_;
  LogLevel min_level_;
  std::u32string query_;  // lower-cased code points
};

// True when `query` (already lower-cased code points) is a subsequence of `text` lower-cased with
// Unicode's full mapping.
bool fuzzy_contains(std::string_view text, const std::u32string& lower_query);
// The code points of `text` lower-cased with Unicode's full mapping (invalid UTF-8 becomes
// U+FFFD).
std::u32string lower_code_points(std::string_view text);

class App {
 public:
  static constexpr std::size_t kMaxLogs = 10000;
  using LogRing = boost::circular_buffer<LogEntry>;

  App(std::filesystem::path project_path, std::uint16_t platform_port);

  // Appends at the back, dropping the oldest entries beyond max_logs; while following, scrolls back
  // to the newest row.
  void add_log(LogEntry entry);
  // Replaces the entry of the same kind in place, or appends a new kind at the end.
  void add_service(ServiceInfo info);

  // The log view's filter for the current settings.
  LogFilter log_filter() const;
  // The entries the log view shows, oldest first.
  std::vector<const LogEntry*> filtered_logs() const;
  std::size_t filtered_log_count() const;

  std::vector<ServiceInfo> services;  // at most one per kind, in order of first arrival
  LogRing logs{kMaxLogs};             // oldest at the front
  std::size_t max_logs = kMaxLogs;
  LoadingProgress loading_progress;
  std::vector<std::string> startup_lines;
  std::string search_query;
  std::size_t search_cursor = 0;  // byte length of search_query after each edit
  std::filesystem::path project_path;
  std::optional<std::string> error_message;
  Clock::time_point start_time;
  std::size_t selected_service = 0;
  std::size_t selected_action = 0;
  std::size_t log_scroll = 0;  // rows up from the newest; 0 is the bottom
  std::optional<common::async::UnboundedSender<LogEntry>> log_sender;
  std::optional<common::async::UnboundedSender<AppCommand>> command_sender;
  std::uint16_t platform_port = 0;
  bool should_quit = false;
  bool follow_logs = true;
  FocusArea focus = FocusArea::Logs;
  bool show_help = false;
  bool show_action_menu = false;
  // The selected service's status when the action menu opened: the menu's rows follow it, not a
  // change of the service while the menu is open. Unset while the menu is closed.
  std::optional<services::ServiceStatus> action_menu_status;
  bool search_mode = false;
  bool show_timestamps = true;
  ScreenMode screen = ScreenMode::Loading;
  LogTab log_tab = LogTab::All;
  LogLevel min_level = LogLevel::Info;
};

// The App beside the mutex that guards it, shared between the dev loop and the metrics sampler.
class SharedApp {
 public:
  explicit SharedApp(App app) : app_(std::move(app)) {}
  SharedApp(const SharedApp&) = delete;
  SharedApp& operator=(const SharedApp&) = delete;

  // Access to the App for as long as the guard lives.
  class Guard {
   public:
    App& operator*() const { return *app_; }
    App* operator->() const { return app_; }

   private:
    friend class SharedApp;
    Guard(std::mutex& mutex, App& app) : lock_(mutex), app_(&app) {}
    std::unique_lock<std::mutex> lock_;
    App* app_;
  };

  Guard lock() { return Guard(mutex_, app_); }

 private:
  std::mutex mutex_;
  App app_;
};

using AppHandle = std::shared_ptr<SharedApp>;

// True when the action menu offers the rows of a stopped service (Start, Open in Browser, Cancel):
// by the status it opened with, else by the selected service's status.
bool action_menu_for_stopped(const App& app);

inline AppHandle make_shared_app(App app) { return std::make_shared<SharedApp>(std::move(app)); }

}  // namespace brisendal::tui::app
