// The service supervisor of the dashboard: brings the Platform API up (or reuses one that answers
// on the port), starts the functions tool and the frontend dev server as child processes in
// process groups of their own, turns their output into log lines, restarts and starts services on
// command and opens the browser. Results travel over the dev command's channels only.
// Thread rule: every task runs on the executor it is given; nothing here touches the App.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/dev/headless.hpp"
#include "cli/commands/dev/output_lines.hpp"
#include "cli/commands/dev/progress.hpp"
#include "cli/tui/app.hpp"
#include "common/async/channel.hpp"
#include "common/async/scheduler.hpp"
#include "common/async/spawn.hpp"
#include "common/async/task.hpp"

namespace brisendal::commands::dev {

using ProgressSender = common::async::UnboundedSender<ProgressUpdate>;
using ServiceSender = common::async::UnboundedSender<tui::services::ServiceInfo>;
using CommandSender = common::async::UnboundedSender<tui::app::AppCommand>;
// Where the record of a child that ended on its own goes (the channel its start record took).
using ServiceReport = std::function<void(tui::services::ServiceInfo)>;

// Port of the frontend dev server, whatever the platform port.
inline constexpr std::uint16_t kFrontendPort = 5173;
inline constexpr const char* kFrontendUrl = "http://localhost:5173";
// Pause between starting the frontend and reporting it Running, and before a restart.
inline constexpr std::chrono::seconds kFrontendSettle{2};
inline constexpr std::chrono::seconds kRestartPause{2};

// The start-up sequence as one task on `executor` (which also carries the platform server, the
// readers and the watchers): the Platform API, then the functions tool when the project holds
// "functions", then the frontend when it holds "package.json", with progress messages, then
// Complete and, with `open`, the browser. `tenant` is not used.
common::async::TaskHandle start_services(common::async::Executor executor, std::filesystem::path project,
                                         std::uint16_t platform_port, std::optional<std::string> tenant,
                                         bool open, LogSender log, ProgressSender progress,
                                         ServiceSender services);

// The Platform record: Running when a server answers "/health" on the port at once or after one
// was started here; otherwise Error with "Failed to start platform services: {}" (also logged).
common::async::Task<tui::services::ServiceInfo> spawn_platform_service(common::async::Executor executor,
                                                                       std::filesystem::path project,
                                                                       std::uint16_t platform_port, LogSender log);
// The Functions record in its final state: Running with the pid of "npx" (readers and watcher
// started) or Error with the start failure's text. `on_end` gets the record of a child that ended
// without our signal.
common::async::Task<tui::services::ServiceInfo> spawn_functions_service(common::async::Executor executor,
                                                                        const std::filesystem::path& project,
                                                                        LogSender log, std::uint16_t platform_port,
                                                                        ServiceReport on_end);
// The Frontend record: the project's package manager with "run dev" and FORCE_COLOR=1, Running
// 2 s after the start, or Error.
common::async::Task<tui::services::ServiceInfo> spawn_frontend_service(common::async::Executor executor,
                                                                       const std::filesystem::path& project,
                                                                       LogSender log, ServiceReport on_end);

// "pnpm" with "pnpm-lock.yaml", else "yarn" with "yarn.lock", else "npm".
std::string choose_package_manager(const std::filesystem::path& project);

// The tasks that the dashboard's restart and start commands spawn: they wait until no earlier
// child of the kind is left (ending it when needed), start the service again and send its record
// as AppCommand::UpdateService.
common::async::Task<void> restart_service_task(common::async::Executor executor, std::filesystem::path project,
                                               LogSender log, CommandSender commands,
                                               std::uint16_t platform_port, tui::services::ServiceKind kind);
common::async::Task<void> start_service_task(common::async::Executor executor, std::filesystem::path project,
                                             LogSender log, CommandSender commands, std::uint16_t platform_port,
                                             tui::services::ServiceKind kind);

// Starts the first of "xdg-open", "firefox", "chromium", "google-chrome" that can be started, on
// `url`, with its output discarded; it is reaped in the background. When none starts: the line
// for the user naming the last failure and the address ("Failed to open browser: {}. Please open
// {} manually."), which the caller shows where it may write (the dashboard's log while the
// dashboard owns the terminal). Writes nothing itself.
std::optional<std::string> open_browser(std::string_view url);

}  // namespace brisendal::commands::dev
