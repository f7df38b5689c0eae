/*
 * Turns key presses into changes of the App and carries out the commands they lead to. Keys that
 * act on a service do not touch its process: they queue an AppCommand on the App's command sender,
 * and handle_command later signals the held child or spawns the start or restart task. Signalling
 * and starting go on in detached tasks, so neither entry point waits for a process. Both change
 * the App without a lock, so they belong on the one task that owns it.
 */
#include "cli/commands/dev/dispatch.hpp"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "cli/commands/dev/held_children.hpp"
#include "cli/commands/dev/log_keys.hpp"
#include "cli/commands/dev/supervisor.hpp"
#include "common/debug_format.hpp"

namespace brisendal::commands::dev {
namespace {

using tui::app::App;
using tui::app::AppCommand;
using tui::app::FocusArea;
using tui::app::LogTab;
using tui::app::ScreenMode;
using tui::events::KeyCode;
using tui::events::KeyEvent;
using tui::events::KeyModifiers;
using tui::logger::LogEntry;
using tui::logger::LogLevel;
using tui::services::ServiceInfo;
using tui::services::ServiceKind;
using tui::services::ServiceStatus;
using Name = KeyCode::Name;

// `lower` has to be one of a to z, since the capital is found by offset: U'r' is 114, and 114 - 97
// + 65 gives 82, U'R'.
bool is_letter(const KeyCode& code, char32_t lower) {
  return code.is_char(lower) || code.is_char(lower - U'a' + U'A');
}
bool is_up(const KeyCode& code) { return code.name == Name::Up || code.is_char(U'k'); }
bool is_down(const KeyCode& code) { return code.name == Name::Down || code.is_char(U'j'); }

// Without a command sender the command is dropped silently.
void queue(App& app, AppCommand command) {
  if (app.command_sender) app.command_sender->send(std::move(command));
}

// Null when the index lies past the end, as with an empty list. The pointer leads into
// app.services, so do not keep it once that list may change.
ServiceInfo* selected(App& app) {
  return app.selected_service < app.services.size() ? &app.services[app.selected_service] : nullptr;
}

// Opens `url` in a browser; a failure becomes a log line (nothing but the dashboard may write to the
// terminal it owns).
void open_in_browser(App& app, const std::string& url) {
  if (auto failed = open_browser(url)) app.add_log(LogEntry(LogLevel::Error, ServiceKind::System, std::move(*failed)));
}

void close_search(App& app) {
  app.search_mode = false;
  app.search_query.clear();
  app.search_cursor = 0;
}

// The menu has two layouts, and the row number means something different in each: row 0 starts the
// service in the three-row one and restarts it in the four-row one. A change to the drawn rows has
// to be matched here.
void action_menu_key(App& app, const KeyCode& code) {
  ServiceInfo* service = selected(app);
  // The rows drawn: those of the status the menu opened with.
  const std::size_t rows = tui::app::action_menu_for_stopped(app) ? 3 : 4;
  // Both directions wrap: with four rows, Up from row 0 goes to row 3 and Down from row 3 goes
  // back to row 0.
  if (is_up(code)) {
    if (service != nullptr) app.selected_action = app.selected_action == 0 ? rows - 1 : app.selected_action - 1;
  } else if (is_down(code)) {
    if (service != nullptr) app.selected_action = app.selected_action + 1 >= rows ? 0 : app.selected_action + 1;
  } else if (code.name == Name::Enter) {
    if (service != nullptr) {
      const ServiceKind kind = service->kind;
      // The last row of either layout (2 of three, 3 of four) matches no branch below, so Enter on
      // it just closes the menu.
      if (rows == 3) {
        if (app.selected_action == 0) queue(app, AppCommand{AppCommand::StartService{kind}});
        if (app.selected_action == 1) open_in_browser(app, service->url);
      } else {
        if (app.selected_action == 0) queue(app, AppCommand{AppCommand::RestartService{kind}});
        if (app.selected_action == 1) queue(app, AppCommand{AppCommand::StopService{kind}});
        if (app.selected_action == 2) open_in_browser(app, service->url);
      }
    }
    app.show_action_menu = false;
    app.selected_action = 0;
  } else if (is_letter(code, U'o') || is_letter(code, U'r') || is_letter(code, U's')) {
    // With no service selected a letter leaves the menu open, whereas Enter closes it.
    if (service == nullptr) return;
    if (is_letter(code, U'o')) open_in_browser(app, service->url);
    if (is_letter(code, U'r')) queue(app, AppCommand{AppCommand::RestartService{service->kind}});
    if (is_letter(code, U's')) queue(app, AppCommand{AppCommand::StopService{service->kind}});
    app.show_action_menu = false;
  }
}

void dashboard_key(App& app, const KeyCode& code) {
  if (app.focus == FocusArea::Services) {
    const std::size_t count = app.services.size();
    if (code.name == Name::Enter) {
      app.show_action_menu = true;
      // Remembers the status at opening, so the menu's rows do not change under the user when the
      // service changes state meanwhile.
      if (ServiceInfo* service = selected(app)) app.action_menu_status = service->status;
    } else if (is_up(code)) {
      // An index past the end is pulled back to the last service: with 3 services, both 0 and 5
      // lead to 2. The count check keeps count - 1 from wrapping on an empty list.
      if (count > 0)
        app.selected_service = app.selected_service == 0 || app.selected_service >= count ? count - 1
                                                                                          : app.selected_service - 1;
    } else if (is_down(code)) {
      if (count > 0) app.selected_service = app.selected_service + 1 >= count ? 0 : app.selected_service + 1;
    } else if (is_letter(code, U'r')) {
      if (ServiceInfo* service = selected(app)) queue(app, AppCommand{AppCommand::RestartService{service->kind}});
    } else if (is_letter(code, U's')) {
      if (ServiceInfo* service = selected(app)) queue(app, AppCommand{AppCommand::StopService{service->kind}});
    }
  } else {
    handle_log_keys(app, code);
  }
  // Whatever the focus, also while searching.
  if (code.name == Name::Left) {
    // The casts step to the neighbouring enumerator, so All has to stay the first LogTab and
    // Frontend the last, with no gaps between them.
    app.log_tab = app.log_tab == LogTab::All ? LogTab::Frontend : static_cast<LogTab>(static_cast<int>(app.log_tab) - 1);
  } else if (code.name == Name::Right) {
    app.log_tab = app.log_tab == LogTab::Frontend ? LogTab::All : static_cast<LogTab>(static_cast<int>(app.log_tab) + 1);
  } else if (code.name == Name::Tab) {
    // Leaving the search first (its query stays): letters typed next must not reach the service
    // keys while the search box still shows.
    app.search_mode = false;
    app.focus = app.focus == FocusArea::Services ? FocusArea::Logs : FocusArea::Services;
  } else if (code.is_char(U'1')) {
    app.log_tab = LogTab::All;
  } else if (code.is_char(U'2')) {
    app.log_tab = LogTab::Platform;
  } else if (code.is_char(U'3')) {
    app.log_tab = LogTab::Functions;
  } else if (code.is_char(U'4')) {
    app.log_tab = LogTab::Frontend;
  }
}

// The first record of that kind wins; null when the list has none, which set_status and
// mark_stopped quietly accept.
ServiceInfo* service_of(App& app, ServiceKind kind) {
  for (auto& service : app.services)
    if (service.kind == kind) return &service;
  return nullptr;
}

void set_status(App& app, ServiceKind kind, ServiceStatus status) {
  if (ServiceInfo* service = service_of(app, kind)) {
    service->status = status;
    service->last_update = tui::services::Clock::now();
  }
}

void add_line(App& app, LogLevel level, std::string message) {
  app.add_log(LogEntry(level, ServiceKind::System, std::move(message)));
}

LogSender log_sender_of(const App& app) { return app.log_sender ? *app.log_sender : LogSender(); }

// Spawns the restart or start task with what it takes from the App; its handle is not kept.
template <class ServiceTask>
void spawn_service_task(const App& app, const common::async::Executor& executor, ServiceTask task, ServiceKind kind) {
  // Detached: no one waits for the task or sees its result, so the senders passed in are its way
  // to report back. A default sender is passed where the App has none.
  boost::asio::co_spawn(executor,
                        task(executor, app.project_path, log_sender_of(app),
                             app.command_sender ? *app.command_sender : CommandSender(), app.platform_port, kind),
                        boost::asio::detached);
}

// `log` is taken by value so that it lives in this coroutine's frame; end_group gets a pointer to
// it and may still use it long after the caller has returned.
common::async::Task<void> escalate(pid_t pid, ServiceKind kind, LogSender log) { co_await end_group(pid, kind, &log); }

// Sends SIGTERM to the group of the child held for `kind` and logs it; SIGKILL follows when it is
// still there after the grace. False when no child is held.
bool terminate_held(App& app, ServiceKind kind, const common::async::Executor& executor) {
  const std::string name(tui::services::kind_display_name(kind));
  auto sent = HeldChildren::global().signal(kind, SIGTERM);
  if (!sent) return false;
  if (sent->os_error == 0) {
    add_line(app, LogLevel::Debug, fmt::format("Sent SIGTERM to {} (PID: {})", name, sent->pid));
  } else {
    add_line(app, LogLevel::Error,
             fmt::format("Failed to kill {} (PID: {}): {}", name, sent->pid,
                         std::system_category().message(sent->os_error)));
  }
  add_line(app, LogLevel::Info, fmt::format("Stopped {} (PID: {})", name, sent->pid));
  // Runs as a task of its own so that the caller does not sit out the grace period.
  boost::asio::co_spawn(executor, escalate(sent->pid, kind, log_sender_of(app)), boost::asio::detached);
  return true;
}

// The process of a stopped service is no longer reachable through its record.
void mark_stopped(App& app, ServiceKind kind) {
  set_status(app, kind, ServiceStatus::Stopped);
  if (ServiceInfo* service = service_of(app, kind)) service->pid.reset();
}

void export_logs(App& app, const std::string& path) {
  int error = 0;
  // "w" empties a file that already exists; "e" sets close-on-exec, so a service process started
  // meanwhile does not inherit the descriptor.
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) {
    error = errno;
  } else {
    for (const auto& entry : app.logs) {
      const std::string line = fmt::format("[{}] [{}] {}\n", entry.format_timestamp(app.start_time),
                                           tui::logger::level_name(entry.level), entry.message);
      if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) {
        // EIO steps in when errno is 0, because an error of 0 is reported as success below.
        error = errno != 0 ? errno : EIO;
        break;
      }
    }
    // Buffered writes fail at the latest here.
    if (std::fclose(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  }
  if (error != 0) {
    add_line(app, LogLevel::Error,
             fmt::format("Failed to export logs to {}: {} (os error {})", common::debug_quote(path),
                         std::system_category().message(error), error));
  } else {
    add_line(app, LogLevel::Info, fmt::format("Exported logs to {}", common::debug_quote(path)));
  }
}

}  // namespace

// The order of the stages matters: global keys come first, then the action menu, then the help,
// and the screen gets only what is left.
void handle_key_event(App& app, const KeyEvent& key) {
  const KeyCode& code = key.code;
  // 1. Global keys, on every screen.
  if ((code.is_char(U'c') || code.is_char(U'C')) && key.modifiers.contains(KeyModifiers::kControl)) {
    app.should_quit = true;
    return;
  }
  // With something open, q closes it instead of quitting: with the help shown, the first q hides
  // it and the second one quits.
  if (is_letter(code, U'q')) {
    if (!app.show_help && !app.show_action_menu && !app.search_mode) {
      app.should_quit = true;
      return;
    }
    app.show_help = false;
    app.show_action_menu = false;
    close_search(app);
  }
  // While searching, both characters belong to the query and must not open the help.
  if ((code.is_char(U'?') || code.is_char(U'h')) && !app.search_mode) app.show_help = !app.show_help;
  if (code.name == Name::Esc) {
    app.show_help = false;
    app.show_action_menu = false;
    // Only an active search is cleared, so a query kept when Tab left the search survives this
    // step.
    if (app.search_mode) close_search(app);
  }
  // 2 and 3. An open overlay takes the key.
  if (app.show_action_menu) {
    action_menu_key(app, code);
    if (!app.show_action_menu) app.action_menu_status.reset();
    return;
  }
  // Also needed when q or Esc closed the menu above, since action_menu_key did not run for that
  // key.
  app.action_menu_status.reset();
  if (app.show_help) return;
  // 4. By screen.
  switch (app.screen) {
    case ScreenMode::Loading:
      // Any level other than Debug goes to Debug, and Debug goes to Info.
      if (is_letter(code, U'd'))
        app.min_level = app.min_level == LogLevel::Debug ? LogLevel::Info : LogLevel::Debug;
      break;
    case ScreenMode::Dashboard:
      dashboard_key(app, code);
      break;
    case ScreenMode::Error:
      // Only dismisses the message and returns to the dashboard; no service is restarted.
      if (is_letter(code, U'r')) {
        app.error_message.reset();
        app.screen = ScreenMode::Dashboard;
      }
      break;
    case ScreenMode::ShuttingDown:
      break;
  }
}

void handle_command(App& app, AppCommand command, common::async::Executor executor) {
  // A command type without a branch below still compiles and is silently ignored, so add a branch
  // with each new one.
  std::visit(
      [&](auto&& arm) {
        using Arm = std::decay_t<decltype(arm)>;
        if constexpr (std::is_same_v<Arm, AppCommand::RestartService>) {
          const std::string name(tui::services::kind_display_name(arm.kind));
          set_status(app, arm.kind, ServiceStatus::Restarting);
          add_line(app, LogLevel::Info, fmt::format("Restarting {}...", name));
          // A missing child only earns a warning: the restart task is spawned either way, so this
          // also brings up a service that was not running.
          if (!terminate_held(app, arm.kind, executor))
            add_line(app, LogLevel::Warn, fmt::format("{} has no PID - may already be stopped", name));
          // Done before the task is spawned, so that what it reports later is applied on top of
          // Stopped.
          mark_stopped(app, arm.kind);
          spawn_service_task(app, executor, restart_service_task, arm.kind);
        } else if constexpr (std::is_same_v<Arm, AppCommand::StopService>) {
          const std::string name(tui::services::kind_display_name(arm.kind));
          if (!HeldChildren::global().pid_of(arm.kind)) {
            // Nothing of ours runs for it (the Platform API lives in this process): the status stays.
            add_line(app, LogLevel::Warn, fmt::format("{} has no PID - may already be stopped", name));
            return;
          }
          set_status(app, arm.kind, ServiceStatus::Stopping);
          add_line(app, LogLevel::Info, fmt::format("Stopping {}...", name));
          // The result can be ignored: if the child went away since the check above, no signal is
          // sent and the service is still marked stopped.
          terminate_held(app, arm.kind, executor);
          mark_stopped(app, arm.kind);
        } else if constexpr (std::is_same_v<Arm, AppCommand::StartService>) {
          set_status(app, arm.kind, ServiceStatus::Starting);
          add_line(app, LogLevel::Info, fmt::format("Starting {}...", tui::services::kind_display_name(arm.kind)));
          spawn_service_task(app, executor, start_service_task, arm.kind);
        } else if constexpr (std::is_same_v<Arm, AppCommand::UpdateService>) {
          app.add_service(std::move(arm.info));
        } else if constexpr (std::is_same_v<Arm, AppCommand::ClearLogs>) {
          app.logs.clear();
        } else if constexpr (std::is_same_v<Arm, AppCommand::ExportLogs>) {
          export_logs(app, arm.path);
        }
      },
      command.value);
}

}  // namespace brisendal::commands::dev
