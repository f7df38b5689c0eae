// While the dashboard owns the terminal, the program's log lines go into the dashboard's log (as
// System lines) instead of onto the screen. Thread rule: the sink may be used from any thread;
// detach() once the dashboard is done.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <spdlog/sinks/base_sink.h>

#include "cli/tui/logger.hpp"
#include "common/async/channel.hpp"

namespace brisendal::commands::dev {

class DashboardLogSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Sends each line as a System entry ("target: message") on `sender`.
  explicit DashboardLogSink(common::async::UnboundedSender<tui::logger::LogEntry> sender);

  // From now on lines go to `fallback` (when given) instead.
  void detach(spdlog::sink_ptr fallback);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::optional<common::async::UnboundedSender<tui::logger::LogEntry>> sender_;  // guarded by mutex_
  spdlog::sink_ptr fallback_;                                                       // guarded by mutex_
};

// The dashboard level of a log level.
tui::logger::LogLevel dashboard_level(spdlog::level::level_enum level);

// Routes every logger into the dashboard's log until detached; the previous sink takes over again
// then (without touching the loggers, which other threads may be using by that time).
class DashboardLogRoute {
 public:
  explicit DashboardLogRoute(common::async::UnboundedSender<tui::logger::LogEntry> sender);
  ~DashboardLogRoute();
  DashboardLogRoute(const DashboardLogRoute&) = delete;
  DashboardLogRoute& operator=(const DashboardLogRoute&) = delete;

 private:
  std::shared_ptr<DashboardLogSink> sink_;
  spdlog::sink_ptr previous_;
};

}  // namespace brisendal::commands::dev
