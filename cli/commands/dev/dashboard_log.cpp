/*
 * Turns log lines into dashboard log entries. While a route lives, spdlog's base class hands each
 * line to the sink under its mutex and the sink sends it on the channel; once the route is
 * destroyed, the same sink passes lines to the one it replaced.
 */
#include "cli/commands/dev/dashboard_log.hpp"

#include <string>

#include "common/log.hpp"

namespace brisendal::commands::dev {

using tui::logger::LogEntry;
using tui::logger::LogLevel;

LogLevel dashboard_level(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return LogLevel::Trace;
    case spdlog::level::debug:
      return LogLevel::Debug;
    case spdlog::level::info:
      return LogLevel::Info;
    case spdlog::level::warn:
      return LogLevel::Warn;
    default:
      return LogLevel::Error;
  }
}

DashboardLogSink::DashboardLogSink(common::async::UnboundedSender<LogEntry> sender) : sender_(std::move(sender)) {}

// Takes the mutex that base_sink holds around sink_it_, so a line goes wholly to the channel or
// wholly to `fallback`, even while other threads are logging.
void DashboardLogSink::detach(spdlog::sink_ptr fallback) {
  std::lock_guard lock(mutex_);
  sender_.reset();
  fallback_ = std::move(fallback);
}

void DashboardLogSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!sender_) {
    // Calling log() on a sink directly skips its level check, so the fallback's own level is asked
    // for here.
    if (fallback_ && fallback_->should_log(msg.level)) fallback_->log(msg);
    return;
  }
  std::string text;
  text.reserve(msg.logger_name.size() + 2 + msg.payload.size());
  text.append(msg.logger_name.data(), msg.logger_name.size()).append(": ");
  text.append(msg.payload.data(), msg.payload.size());
  sender_->send(LogEntry(dashboard_level(msg.level), tui::services::ServiceKind::System, std::move(text)));
}

void DashboardLogSink::flush_() {
  if (!sender_ && fallback_) fallback_->flush();
}

DashboardLogRoute::DashboardLogRoute(common::async::UnboundedSender<LogEntry> sender)
    : sink_(std::make_shared<DashboardLogSink>(std::move(sender))), previous_(common::log::redirect(sink_)) {}

DashboardLogRoute::~DashboardLogRoute() { sink_->detach(previous_); }

}  // namespace brisendal::commands::dev
