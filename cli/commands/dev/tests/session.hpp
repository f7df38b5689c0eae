// Test support for the dev command's supervisor and dispatch: the stub programs first on PATH with
// a record directory, a free port, and a Session that plays the dev loop: it drains the four
// channels into an App (records, progress and log lines kept in arrival order as well) and ends
// every held child when the test is over.
// Thread rule: a Session is used from the test's thread; its tasks run on its own scheduler.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testing/free_port.hpp"
#include "common/testing/wait_until.hpp"
#include "cli/commands/dev/dispatch.hpp"
#include "cli/commands/dev/held_children.hpp"
#include "cli/commands/dev/progress.hpp"
#include "cli/commands/dev/supervisor.hpp"
#include "cli/tui/app.hpp"
#include "common/async/channel.hpp"
#include "common/async/scheduler.hpp"
#include "common/testing/env_guard.hpp"
#include "common/testing/temp_dir.hpp"

namespace dev_test {

namespace fs = std::filesystem;
namespace dev = brisendal::commands::dev;
using brisendal::tui::app::App;
using brisendal::tui::app::AppCommand;
using brisendal::tui::logger::LogEntry;
using brisendal::tui::logger::LogLevel;
using brisendal::tui::services::ServiceInfo;
using brisendal::tui::services::ServiceKind;
using brisendal::tui::services::ServiceStatus;
using namespace std::chrono_literals;

inline const fs::path kStubDir = fs::path(DEV_TEST_DIR) / "stubs";

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using common::testing::wait_until;

// A pid a stub wrote (once the line is complete).
inline pid_t wait_for_pid(const fs::path& file) {
  std::string text;
  wait_until([&] {
    text = read_file(file);
    return !text.empty() && text.back() == '\n';
  });
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// Gone, or a zombie nobody has reaped yet.
inline bool process_gone(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

inline std::uint16_t free_port() { return common::testing::free_loopback_port(); }

// The stubs first on PATH (or PATH replaced), a record directory and a project directory.
struct StubWorld {
  explicit StubWorld(std::optional<std::string> path_override = std::nullopt) {
    const char* path = std::getenv("PATH");
    env.set("PATH", path_override ? *path_override : kStubDir.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    env.set("STUB_RECORD_DIR", records.str());
    for (const char* mode : {"STUB_NPX_MODE", "STUB_PNPM_MODE", "STUB_YARN_MODE"}) env.set(mode, std::nullopt);
    std::filesystem::create_directories(project_dir());
  }
  fs::path project_dir() const { return project.path() / "app"; }
  fs::path record(const std::string& name) const { return records.path() / name; }
  void add_functions() const { fs::create_directories(project_dir() / "functions"); }
  // The fixture whose "dev" script runs node under "npm run dev".
  void add_npm_fixture() const {
    for (const char* name : {"package.json", "dev-server.js"})
      fs::copy_file(kStubDir / "npm-fixture" / name, project_dir() / name, fs::copy_options::overwrite_existing);
  }
  void touch(const std::string& name) const { std::ofstream(project_dir() / name) << "\n"; }

  common::testing::TempDir project;
  common::testing::TempDir records;
  common::testing::EnvGuard env;
};

inline std::string describe(const dev::ProgressUpdate& update) {
  using P = dev::ProgressUpdate;
  if (auto* s = std::get_if<P::Step>(&update.value)) return fmt::format("Step({}, {}/{})", s->message, s->current, s->total);
  if (auto* p = std::get_if<P::Percent>(&update.value)) return fmt::format("Percent({})", p->value);
  if (std::holds_alternative<P::Complete>(update.value)) return "Complete";
  return "Error(" + std::get<P::Error>(update.value).message + ")";
}

inline std::string describe(const ServiceInfo& info) {
  return fmt::format("{} {}{}", brisendal::tui::services::kind_log_label(info.kind),
                     brisendal::tui::services::status_name(info.status), info.pid ? " pid" : "");
}

// The runtime every Session's tasks run on. As in the dev command it lives as long as the process:
// the HTTP client's thread may still be leaving a completion it posted when a test ends.
inline common::async::MultiThreadScheduler& shared_runtime() {
  static auto* runtime = new common::async::MultiThreadScheduler(2);
  return *runtime;
}

// The dev loop, played by the test: channels in, App out.
class Session {
 public:
  explicit Session(fs::path project, std::uint16_t port) : app(project, port) {
    dev::HeldChildren::global().reopen();
    std::tie(log_tx, log_rx) = common::async::unbounded_channel<LogEntry>();
    std::tie(command_tx, command_rx) = common::async::unbounded_channel<AppCommand>();
    std::tie(progress_tx, progress_rx) = common::async::unbounded_channel<dev::ProgressUpdate>();
    std::tie(service_tx, service_rx) = common::async::unbounded_channel<ServiceInfo>();
    app.log_sender = log_tx;
    app.command_sender = command_tx;
  }
  ~Session() {
    // Nothing a test started may outlive it.
    common::async::block_on(rt.executor(), dev::stop_held_children(5s));
    EXPECT_TRUE(wait_until([] { return dev::HeldChildren::global().all().empty(); }));
  }

  common::async::TaskHandle start(bool open = false) {
    return dev::start_services(rt.executor(), app.project_path, app.platform_port, std::nullopt, open, log_tx,
                               progress_tx, service_tx);
  }

  // Applies whatever has arrived, as the dev loop does.
  void pump() {
    while (auto entry = log_rx.try_recv()) {
      logs.push_back(*entry);
      app.add_log(std::move(*entry));
    }
    while (auto update = progress_rx.try_recv()) {
      progress.push_back(*update);
      dev::handle_progress_update(app, *update);
    }
    while (auto info = service_rx.try_recv()) {
      records.push_back(*info);
      app.add_service(std::move(*info));
    }
    while (auto command = command_rx.try_recv()) {
      if (auto* update = std::get_if<AppCommand::UpdateService>(&command->value)) records.push_back(update->info);
      dev::handle_command(app, std::move(*command), rt.executor());
    }
  }
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    return wait_until([&] {
      pump();
      return done();
    }, limit);
  }
  void command(AppCommand command) {
    dev::handle_command(app, std::move(command), rt.executor());
  }

  bool has_line(std::string_view message) const {
    for (const auto& entry : logs)
      if (entry.message == message) return true;
    return false;
  }
  bool has_line(ServiceKind source, LogLevel level, std::string_view message) const {
    for (const auto& entry : logs)
      if (entry.message == message && entry.source == source && entry.level == level) return true;
    return false;
  }
  bool completed() const {
    return !progress.empty() && std::holds_alternative<dev::ProgressUpdate::Complete>(progress.back().value);
  }
  const ServiceInfo* service(ServiceKind kind) const {
    for (const auto& s : app.services)
      if (s.kind == kind) return &s;
    return nullptr;
  }
  std::vector<std::string> progress_texts() const {
    std::vector<std::string> out;
    for (const auto& p : progress) out.push_back(describe(p));
    return out;
  }
  std::vector<std::string> record_texts() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(describe(r));
    return out;
  }

  common::async::MultiThreadScheduler& rt = shared_runtime();
  common::async::UnboundedSender<LogEntry> log_tx;
  common::async::UnboundedReceiver<LogEntry> log_rx;
  common::async::UnboundedSender<AppCommand> command_tx;
  common::async::UnboundedReceiver<AppCommand> command_rx;
  common::async::UnboundedSender<dev::ProgressUpdate> progress_tx;
  common::async::UnboundedReceiver<dev::ProgressUpdate> progress_rx;
  common::async::UnboundedSender<ServiceInfo> service_tx;
  common::async::UnboundedReceiver<ServiceInfo> service_rx;
  App app;
  std::vector<LogEntry> logs;
  std::vector<dev::ProgressUpdate> progress;
  std::vector<ServiceInfo> records;
};

}  // namespace dev_test
