#include "cli/commands/dev/supervisor.hpp"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "cli/commands/dev/held_children.hpp"
#include "cli/platform_client/platform_client.hpp"
#include "common/async/timer.hpp"
#include "common/process.hpp"
#include "dev_server/server.hpp"

namespace brisendal::commands::dev {
namespace {

namespace fs = std::filesystem;
using common::async::Executor;
using common::async::Task;
using tui::app::AppCommand;
using tui::logger::LogEntry;
using tui::logger::LogLevel;
using tui::services::ServiceInfo;
using tui::services::ServiceKind;
using tui::services::ServiceStatus;

bool present(const fs::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(path, ec)) && !ec;
}

void log_line(LogSender& log, LogLevel level, ServiceKind source, std::string message) {
  log.send(LogEntry(level, source, std::move(message)));
}

std::string display_name(ServiceKind kind) { return std::string(tui::services::kind_display_name(kind)); }

std::uint16_t functions_port(std::uint16_t platform_port) { return static_cast<std::uint16_t>(platform_port + 1); }

std::uint16_t service_port(ServiceKind kind, std::uint16_t platform_port) {
  switch (kind) {
    case ServiceKind::Functions:
      return functions_port(platform_port);
    case ServiceKind::Frontend:
      return kFrontendPort;
    default:
      return platform_port;
  }
}

// How a readiness check ended.
struct Readiness {
  bool healthy = false;
  bool at_once = false;  // a server already answered; nothing was started
  std::string failure;   // why it never became healthy
};

// One bounded health request, run as a task of `executor` itself: the HTTP client's thread then
// holds only that plain executor, never the strand of an abortable task, whose last copy would
// otherwise be released on the client's thread (a pattern ThreadSanitizer cannot follow).
Task<bool> answers_health(const platform_client::PlatformClient& client) {
  auto answer = co_await client.health(kHealthLimit);
  co_return answer.ok() && *answer;
}

Task<bool> healthy(const Executor& executor, const platform_client::PlatformClient& client) {
  co_return co_await boost::asio::co_spawn(executor, answers_health(client), boost::asio::use_awaitable);
}

// Reuses a server that answers "/health" on the port, or starts one here and polls it until it
// answers, its task ends, or the attempts run out. Every request is bounded.
Task<Readiness> platform_readiness(Executor executor, fs::path project, std::uint16_t port, LogSender& log) {
  const platform_client::PlatformClient client(fmt::format("http://localhost:{}", port));
  if (co_await healthy(executor, client)) co_return Readiness{true, true, {}};
  dev_server::StartOptions options;
  options.port = port;
  options.project_dir = std::move(project);
  auto server = dev_server::spawn_server(executor, std::move(options));
  for (int attempt = 1; attempt <= kHealthAttempts; ++attempt) {
    co_await common::async::sleep_for(kHealthInterval);
    if (auto ended = server.try_recv()) {
      co_return Readiness{false, false, ended->ok() ? std::string("the server stopped") : ended->error().to_string()};
    }
    if (co_await healthy(executor, client)) {
      log_line(log, LogLevel::Info, ServiceKind::Platform, "Platform services ready");
      co_return Readiness{true, false, {}};
    }
    if ((attempt - 1) % 5 == 0)
      log_line(log, LogLevel::Debug, ServiceKind::Platform,
               fmt::format("Waiting for platform... attempt {}/{}", attempt, kHealthAttempts));
  }
  co_return Readiness{false, false,
                      fmt::format("no answer from {}/health after {} attempts", client.base_url(), kHealthAttempts)};
}

// The Platform record for a readiness outcome; a failure is logged.
ServiceInfo platform_record(const Readiness& readiness, std::uint16_t port, LogSender& log) {
  ServiceInfo record(ServiceKind::Platform, port);
  record.last_update = tui::services::Clock::now();
  if (readiness.healthy) {
    record.status = ServiceStatus::Running;
    record.start_time = record.last_update;
  } else {
    std::string text = fmt::format("Failed to start platform services: {}", readiness.failure);
    log_line(log, LogLevel::Error, ServiceKind::Platform, text);
    record.status = ServiceStatus::Error;
    record.last_error = std::move(text);
  }
  return record;
}

// "3", or the signal's name when a signal ended the child.
std::string status_text(const common::process::ExitStatus& status) {
  if (auto code = status.code()) return std::to_string(*code);
  return status.to_string();
}

// Keeps the record of a child's end behind its start record, whichever comes first. An end that
// our own signal caused is reported only when it came before the start record (the stop command
// reported the rest); the start record is then left out, since it would be stale.
class EndAfterStart {
 public:
  // The lock is held while sending, so an end that comes meanwhile cannot overtake the record.
  void started(const ServiceInfo& record, ServiceReport& report, LogSender& log) {
    std::lock_guard lock(mutex_);
    started_ = true;
    if (!pending_ || !pending_->signalled) report(record);
    if (pending_) {
      if (pending_->line) log.send(std::move(*pending_->line));
      report(std::move(pending_->record));
      pending_.reset();
    }
  }
  void end(ServiceInfo record, std::optional<LogEntry> line, bool signalled, LogSender& log, ServiceReport& report) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      pending_ = Pending{std::move(record), std::move(line), signalled};
      return;
    }
    if (signalled) return;
    if (line) log.send(std::move(*line));
    report(std::move(record));
  }

 private:
  struct Pending {
    ServiceInfo record;
    std::optional<LogEntry> line;
    bool signalled = false;
  };
  std::mutex mutex_;
  bool started_ = false;            // guarded by mutex_
  std::optional<Pending> pending_;  // guarded by mutex_
};

// What a service child's start needs beyond its command line.
struct Launch {
  ServiceKind kind;
  std::string label;  // "functions server" or "frontend server", for the failure lines
  common::process::Command command;
  std::chrono::seconds settle{0};
  std::string started_line;
};

// Starts the child in a process group of its own and holds it; its outputs are read into the
// log at once. The final record (Running with the pid after the settle pause, or Error) goes to
// `report` before the watcher starts, so the record of an early end always comes after it.
Task<ServiceInfo> launch(Executor executor, Launch launch, ServiceInfo record, LogSender log, ServiceReport report) {
  auto child = common::process::spawn(launch.command);
  if (!child.ok()) {
    std::string text = child.error().to_string();
    log_line(log, LogLevel::Error, launch.kind, fmt::format("Failed to start {}: {}", launch.label, text));
    record.status = ServiceStatus::Error;
    record.last_error = std::move(text);
    record.last_update = tui::services::Clock::now();
    report(record);
    co_return record;
  }
  const pid_t pid = child->pid();
  if (!HeldChildren::global().hold(launch.kind, pid)) {
    // The dashboard is quitting: nothing may be left running after it.
    (void)child->kill_group(SIGKILL);
    (void)child->wait();
    record.status = ServiceStatus::Stopped;
    record.last_update = tui::services::Clock::now();
    report(record);
    co_return record;
  }
  boost::asio::co_spawn(executor, forward_output(child->take_stdout(), launch.kind, OutputStream::Stdout, log),
                        boost::asio::detached);
  boost::asio::co_spawn(executor, forward_output(child->take_stderr(), launch.kind, OutputStream::Stderr, log),
                        boost::asio::detached);
  record.status = ServiceStatus::Running;
  record.pid = static_cast<std::uint32_t>(pid);
  record.last_error.reset();

  // The watcher runs from the start, so the child is reaped and released even when this task is
  // aborted during the pause; the record of its end waits until the Running record is out.
  auto ordering = std::make_shared<EndAfterStart>();
  auto on_end = [ordering, record, log, report, kind = launch.kind](const common::process::ExitStatus& status,
                                                                     bool signalled) mutable {
    ServiceInfo ended = record;
    ended.pid.reset();
    ended.last_update = tui::services::Clock::now();
    if (signalled) {
      ended.status = ServiceStatus::Stopped;
      ordering->end(std::move(ended), std::nullopt, true, log, report);
      return;
    }
    std::string text = fmt::format("{} exited with status {}", display_name(kind), status_text(status));
    if (status.success()) {
      ended.status = ServiceStatus::Stopped;
    } else {
      ended.status = ServiceStatus::Error;
      ended.last_error = text;
    }
    LogEntry line(status.success() ? LogLevel::Info : LogLevel::Warn, kind, std::move(text));
    ordering->end(std::move(ended), std::move(line), false, log, report);
  };
  boost::asio::co_spawn(executor, watch_child(std::move(child).value(), std::move(on_end)), boost::asio::detached);

  if (launch.settle.count() > 0) co_await common::async::sleep_for(launch.settle);
  record.start_time = tui::services::Clock::now();
  record.last_update = *record.start_time;
  if (HeldChildren::global().signalled(pid)) {
    // Stopped during the pause: the child is on its way out.
    record.status = ServiceStatus::Stopped;
    record.pid.reset();
    record.start_time.reset();
  }
  ordering->started(record, report, log);
  log_line(log, LogLevel::Info, launch.kind, launch.started_line);
  co_return record;
}

common::process::Command service_command(const fs::path& project, std::string program, std::vector<std::string> args) {
  common::process::Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.cwd = project;
  command.input = common::process::Input::Empty;
  command.outputs = common::process::Outputs::Capture;
  command.own_group = true;
  return command;
}

Launch functions_launch(const fs::path& project) {
  // Always through "npx": no fixed path on this machine is ever run as the tool.
  return Launch{ServiceKind::Functions, "functions server",
                service_command(project, "npx",
                                {"@brisendal-labs/functions", "dev", "--dir", "functions", "--output", ".brisendal"}),
                std::chrono::seconds{0}, "Functions server started"};
}

Launch frontend_launch(const fs::path& project) {
  std::string manager = choose_package_manager(project);
  std::string upper = manager;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  auto command = service_command(project, manager, {"run", "dev"});
  command.env = {{"FORCE_COLOR", "1"}};
  return Launch{ServiceKind::Frontend, "frontend server", std::move(command), kFrontendSettle,
                fmt::format("{} dev server started", upper)};
}

ServiceInfo starting_record(ServiceKind kind, std::uint16_t port) {
  ServiceInfo record(kind, port);
  record.status = ServiceStatus::Starting;
  return record;
}

Task<void> startup_sequence(Executor executor, fs::path project, std::uint16_t platform_port, bool open,
                            LogSender log, ProgressSender progress, ServiceSender services) {
  const bool has_functions = present(project / "functions");
  const bool has_frontend = present(project / "package.json");
  const std::size_t total = 1 + (has_functions ? 1 : 0) + (has_frontend ? 1 : 0);
  std::size_t current = 1;
  ServiceReport report = [services](ServiceInfo info) mutable { services.send(std::move(info)); };
  auto step = [&](std::string text) {
    progress.send(ProgressUpdate{ProgressUpdate::Step{text, current, total}});
    log_line(log, LogLevel::Info, ServiceKind::System, std::move(text));
  };

  step("Starting platform services...");
  const Readiness readiness = co_await platform_readiness(executor, project, platform_port, log);
  services.send(platform_record(readiness, platform_port, log));
  if (readiness.healthy && !readiness.at_once)
    progress.send(ProgressUpdate{ProgressUpdate::Percent{step_percent(current, total)}});

  if (has_functions) {
    ++current;
    step("Starting functions server...");
    ServiceInfo record = starting_record(ServiceKind::Functions, functions_port(platform_port));
    services.send(record);
    auto one_at_a_time = co_await start_lock(ServiceKind::Functions).lock();
    co_await launch(executor, functions_launch(project), std::move(record), log, report);
    progress.send(ProgressUpdate{ProgressUpdate::Percent{step_percent(current, total)}});
  }
  if (has_frontend) {
    ++current;
    step("Starting frontend dev server...");
    ServiceInfo record = starting_record(ServiceKind::Frontend, kFrontendPort);
    services.send(record);
    auto one_at_a_time = co_await start_lock(ServiceKind::Frontend).lock();
    co_await launch(executor, frontend_launch(project), std::move(record), log, report);
    progress.send(ProgressUpdate{ProgressUpdate::Percent{100}});
  }
  progress.send(ProgressUpdate{ProgressUpdate::Complete{}});
  if (open) {
    if (auto failed = open_browser(kFrontendUrl)) log_line(log, LogLevel::Error, ServiceKind::System, std::move(*failed));
  }
}

// Waits until no child of `kind` is held any more, ending the group of one that still is.
Task<void> clear_old_instances(ServiceKind kind, LogSender log) {
  while (auto pid = HeldChildren::global().pid_of(kind)) {
    if (!co_await end_group(*pid, kind, &log)) co_return;  // a group that outlives SIGKILL: give up
  }
}

// Steps 2 to 5 of the restart and start tasks; `verb` is "restarted" or "started".
Task<void> bring_up(Executor executor, fs::path project, LogSender log, CommandSender commands,
                    std::uint16_t platform_port, ServiceKind kind, std::string_view verb, std::string_view refusal) {
  auto one_at_a_time = co_await start_lock(kind).lock();
  co_await clear_old_instances(kind, log);
  ServiceReport report = [commands](ServiceInfo info) mutable {
    commands.send(AppCommand{AppCommand::UpdateService{std::move(info)}});
  };
  std::optional<ServiceInfo> record;
  switch (kind) {
    case ServiceKind::Platform:
      record = co_await spawn_platform_service(executor, project, platform_port, log);
      report(*record);
      break;
    case ServiceKind::Functions:
      if (present(project / "functions")) {
        record = co_await spawn_functions_service(executor, project, log, platform_port, report);
      } else {
        log_line(log, LogLevel::Error, ServiceKind::System, "No functions directory found");
      }
      break;
    case ServiceKind::Frontend:
      if (present(project / "package.json")) {
        record = co_await spawn_frontend_service(executor, project, log, report);
      } else {
        log_line(log, LogLevel::Error, ServiceKind::System, "No package.json found");
      }
      break;
    case ServiceKind::System:
      break;
  }
  if (!record) {
    ServiceInfo refused(kind, service_port(kind, platform_port));
    refused.last_error = std::string(refusal);
    report(std::move(refused));
    co_return;
  }
  if (record->status == ServiceStatus::Running) {
    log_line(log, LogLevel::Info, ServiceKind::System, fmt::format("✅ {} {} successfully", display_name(kind), verb));
  } else {
    log_line(log, LogLevel::Warn, ServiceKind::System,
             fmt::format("⚠️ {} {} but not running. Status: {}", display_name(kind), verb,
                         tui::services::status_name(record->status)));
  }
}

}  // namespace

std::string choose_package_manager(const fs::path& project) {
  if (present(project / "pnpm-lock.yaml")) return "pnpm";
  if (present(project / "yarn.lock")) return "yarn";
  return "npm";
}

common::async::TaskHandle start_services(Executor executor, fs::path project, std::uint16_t platform_port,
                                         std::optional<std::string> /*tenant*/, bool open, LogSender log,
                                         ProgressSender progress, ServiceSender services) {
  return common::async::spawn_abortable(executor, startup_sequence(executor, std::move(project), platform_port, open,
                                                                   std::move(log), std::move(progress),
                                                                   std::move(services)));
}

Task<ServiceInfo> spawn_platform_service(Executor executor, fs::path project, std::uint16_t platform_port,
                                         LogSender log) {
  const Readiness readiness = co_await platform_readiness(executor, std::move(project), platform_port, log);
  co_return platform_record(readiness, platform_port, log);
}

Task<ServiceInfo> spawn_functions_service(Executor executor, const fs::path& project, LogSender log,
                                          std::uint16_t platform_port, ServiceReport on_end) {
  co_return co_await launch(executor, functions_launch(project),
                            starting_record(ServiceKind::Functions, functions_port(platform_port)), std::move(log),
                            std::move(on_end));
}

Task<ServiceInfo> spawn_frontend_service(Executor executor, const fs::path& project, LogSender log,
                                         ServiceReport on_end) {
  co_return co_await launch(executor, frontend_launch(project), starting_record(ServiceKind::Frontend, kFrontendPort),
                            std::move(log), std::move(on_end));
}

Task<void> restart_service_task(Executor executor, fs::path project, LogSender log, CommandSender commands,
                                std::uint16_t platform_port, ServiceKind kind) {
  co_await common::async::sleep_for(kRestartPause);
  log_line(log, LogLevel::Info, ServiceKind::System, fmt::format("Starting {} after restart...", display_name(kind)));
  co_await bring_up(executor, std::move(project), std::move(log), std::move(commands), platform_port, kind,
                    "restarted", "Failed to restart service");
}

Task<void> start_service_task(Executor executor, fs::path project, LogSender log, CommandSender commands,
                              std::uint16_t platform_port, ServiceKind kind) {
  log_line(log, LogLevel::Info, ServiceKind::System, fmt::format("Spawning {}...", display_name(kind)));
  co_await bring_up(executor, std::move(project), std::move(log), std::move(commands), platform_port, kind, "started",
                    "Failed to start service");
}

std::optional<std::string> open_browser(std::string_view url) {
  std::string last_error;
  for (const char* program : {"xdg-open", "firefox", "chromium", "google-chrome"}) {
    common::process::Command command;
    command.program = program;
    command.args = {std::string(url)};
    command.input = common::process::Input::Empty;
    command.outputs = common::process::Outputs::Discard;
    auto child = common::process::spawn(command);
    if (child.ok()) {
      // Not waited for here; a thread of its own reaps it whenever it ends.
      std::thread([child = std::move(child).value()]() mutable { (void)child.wait(); }).detach();
      return std::nullopt;
    }
    last_error = child.error().to_string();
  }
  return fmt::format("Failed to open browser: {}. Please open {} manually.", last_error, url);
}

}  // namespace brisendal::commands::dev
