// The dashboard's commands against real children: stop, restart and start signal only the groups
// this process holds, wait for the old instance and report what happened; clear and export.
#include <fstream>
#include <map>
#include <sstream>

#include "cli/commands/dev/tests/session.hpp"

namespace dev_test {
namespace {

// Keeps the messages of System entries in log order and drops their level, so tests that compare
// the result say nothing about severity.
std::vector<std::string> system_lines(const App& app) {
  std::vector<std::string> out;
  for (const auto& entry : app.logs)
    if (entry.source == ServiceKind::System) out.push_back(entry.message);
  return out;
}

// Each search resumes one past the last match, so other lines may lie between the wanted ones, but
// a line wanted twice must occur twice. With lines {a, b, c}, {a, c} is found and {c, a} is not;
// an empty `wanted` gives true.
bool contains_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  auto it = lines.begin();
  for (const auto& w : wanted) {
    it = std::find(it, lines.end(), w);
    if (it == lines.end()) return false;
    ++it;
  }
  return true;
}

// A project with a frontend (pnpm stub) that has come up, in a session.
struct RunningFrontend {
  // The project files and the stub's mode are set before the session exists, because start()
  // launches the child from them. The body returns once start-up has completed and both pids are
  // known.
  explicit RunningFrontend(const char* mode = nullptr) {
    world.touch("package.json");
    world.touch("pnpm-lock.yaml");
    if (mode != nullptr) world.env.set("STUB_PNPM_MODE", std::string(mode));
    session.emplace(world.project_dir(), free_port());
    session->start();
    EXPECT_TRUE(session->pump_until([&] { return session->completed(); }));
    // These pids come from files in the stub world, not from the dashboard's records, so a test
    // can check one against the other.
    pid = wait_for_pid(world.record("pnpm.pid"));
    grandchild = wait_for_pid(world.record("pnpm.grandchild.pid"));
  }
  // Declared before `session`, so it is destroyed after it: the project directory outlives the
  // session that runs in it. `session` is optional because it can only be built once the
  // constructor body has prepared the world.
  StubWorld world;
  std::optional<Session> session;
  pid_t pid = 0;
  pid_t grandchild = 0;
};

TEST(Commands, StopEndsTheChildAndItsGrandchild) {
  RunningFrontend f;
  Session& s = *f.session;
  ASSERT_EQ(s.service(ServiceKind::Frontend)->pid, static_cast<std::uint32_t>(f.pid));
  s.command(AppCommand{AppCommand::StopService{ServiceKind::Frontend}});
  // Checked right after command() returns with no pump in between, so the stop must have logged
  // its outcome by then.
  EXPECT_TRUE(contains_in_order(system_lines(s.app),
                                {"Stopping Frontend Dev...", fmt::format("Sent SIGTERM to Frontend Dev (PID: {})", f.pid),
                                 fmt::format("Stopped Frontend Dev (PID: {})", f.pid)}));
  EXPECT_EQ(s.service(ServiceKind::Frontend)->status, ServiceStatus::Stopped);
  EXPECT_FALSE(s.service(ServiceKind::Frontend)->pid.has_value());
  // The grandchild has to go as well: ending only the direct child would leave it running and fail
  // here.
  EXPECT_TRUE(wait_until([&] { return process_gone(f.pid) && process_gone(f.grandchild); }));
  // Polled, because the child may leave the held set a little after its processes are gone.
  EXPECT_TRUE(wait_until([] { return dev::HeldChildren::global().all().empty(); }));
  // For pid 41 the file must read "start 41", "term 41" and nothing more, so a second SIGTERM
  // reaching the stub's handler would show up as an extra line.
  EXPECT_EQ(read_file(f.world.record("pnpm.events")), fmt::format("start {0}\nterm {0}\n", f.pid));
  // The end after our own signal adds no record: the command already said Stopped.
  s.pump();
  EXPECT_EQ(s.service(ServiceKind::Frontend)->status, ServiceStatus::Stopped);
}

TEST(Commands, AChildThatIgnoresTermIsKilled) {
  // In this mode SIGTERM does not end the stub, so the stop has to fall back on SIGKILL.
  RunningFrontend f("ignore-term");
  Session& s = *f.session;
  s.command(AppCommand{AppCommand::StopService{ServiceKind::Frontend}});
  // This wait does not pump the session, so the kill must happen without the dashboard taking in
  // messages. The warning below is pumped for afterwards.
  EXPECT_TRUE(wait_until([&] { return process_gone(f.pid) && process_gone(f.grandchild); }));
  EXPECT_TRUE(s.pump_until([&] {
    return s.has_line(ServiceKind::System, LogLevel::Warn,
                      fmt::format("Frontend Dev did not stop within 5 s - sent SIGKILL (PID: {})", f.pid));
  }));
}

TEST(Commands, RestartStartsTheNewInstanceAfterTheOldOneHasGone) {
  RunningFrontend f;
  Session& s = *f.session;
  s.command(AppCommand{AppCommand::RestartService{ServiceKind::Frontend}});
  // The command returns with the old instance recorded as Stopped; the new start shows only
  // through the pumping that follows.
  EXPECT_EQ(s.service(ServiceKind::Frontend)->status, ServiceStatus::Stopped);
  ASSERT_TRUE(s.pump_until([&] { return s.has_line("✅ Frontend Dev restarted successfully"); }));
  EXPECT_TRUE(contains_in_order(system_lines(s.app),
                                {"Restarting Frontend Dev...", fmt::format("Sent SIGTERM to Frontend Dev (PID: {})", f.pid),
                                 fmt::format("Stopped Frontend Dev (PID: {})", f.pid), "Starting Frontend Dev after restart...",
                                 "✅ Frontend Dev restarted successfully"}));
  // Read after the success line, when the new instance has replaced the file's content. Read
  // earlier, it could still give the first pid.
  const pid_t second = wait_for_pid(f.world.record("pnpm.pid"));
  EXPECT_NE(second, f.pid);
  // With pids 41 and 57 the file reads start 41, term 41, start 57. A new instance started before
  // the old one was told to stop would swap the last two lines.
  EXPECT_EQ(read_file(f.world.record("pnpm.events")), fmt::format("start {0}\nterm {0}\nstart {1}\n", f.pid, second));
  // Checked without waiting: by the time the restart is reported, the whole old group must be
  // gone, not just its leader.
  EXPECT_TRUE(process_gone(f.grandchild));
  const ServiceInfo* frontend = s.service(ServiceKind::Frontend);
  EXPECT_EQ(frontend->status, ServiceStatus::Running);
  EXPECT_EQ(frontend->pid, static_cast<std::uint32_t>(second));
}

// A non-zero exit status makes the service an Error with a Warn line, and status 0 makes it
// Stopped with an Info line. No stop command is sent in either case.
TEST(Commands, AChildEndingOnItsOwnGivesARecordWithoutPid) {
  struct Case {
    std::string mode;
    ServiceStatus status;
    LogLevel level;
  } cases[] = {
      {"exit-3", ServiceStatus::Error, LogLevel::Warn},
      {"exit-0", ServiceStatus::Stopped, LogLevel::Info},
  };
  for (const auto& c : cases) {
    StubWorld world;
    world.add_functions();
    world.env.set("STUB_NPX_MODE", c.mode);
    Session s(world.project_dir(), free_port());
    s.start();
    // Waits for both the end of start-up and the exit's record, as either may come first. The null
    // check covers the time before the first Functions record.
    ASSERT_TRUE(s.pump_until([&] {
      const ServiceInfo* f = s.service(ServiceKind::Functions);
      return s.completed() && f != nullptr && f->status == c.status;
    }));
    const std::string text = fmt::format("Functions Server exited with status {}", c.mode == "exit-3" ? 3 : 0);
    const ServiceInfo* functions = s.service(ServiceKind::Functions);
    EXPECT_FALSE(functions->pid.has_value());
    // The exit text becomes the last error only for the failing case; after status 0 the field
    // stays empty although the same text is logged.
    EXPECT_EQ(functions->last_error, c.status == ServiceStatus::Error ? std::optional<std::string>(text) : std::nullopt);
    EXPECT_TRUE(s.has_line(ServiceKind::Functions, c.level, text));
    // The Running record came first.
    EXPECT_EQ(s.record_texts(), (std::vector<std::string>{"Platform Running", "Functions Starting", "Functions Running pid",
                                                          describe(*functions)}));
  }
}

// A leader that ends while what it started runs on: the service is the group, so it stays held
// (and Running) until a stop ends the rest.
TEST(Commands, AGroupOutlivingItsLeaderStaysHeldUntilStopped) {
  RunningFrontend f("leave-grandchild");
  Session& s = *f.session;
  ASSERT_TRUE(wait_until([&] { return process_gone(f.pid); }));  // a zombie now, kept unreaped
  s.pump();
  // The unreaped zombie keeps its pid from being reused, so the number still names this group when
  // the stop comes.
  EXPECT_TRUE(dev::HeldChildren::global().holds(f.pid));
  EXPECT_EQ(s.service(ServiceKind::Frontend)->status, ServiceStatus::Running);
  EXPECT_FALSE(process_gone(f.grandchild));
  s.command(AppCommand{AppCommand::StopService{ServiceKind::Frontend}});
  EXPECT_TRUE(wait_until([&] { return process_gone(f.grandchild); }));
  // The hold ends only after the last member has gone, so the leader's pid is polled until it is
  // released.
  EXPECT_TRUE(wait_until([&] { return !dev::HeldChildren::global().holds(f.pid); }));
}

// A pid in a record that this process does not hold (its own, another program's) is never signalled.
TEST(Commands, OnlyHeldChildrenAreSignalled) {
  // Both records say Running with the pid of a live process, but neither process was started
  // through the dashboard: one is this test, the other a plain `sleep`.
  StubWorld world;
  Session s(world.project_dir(), free_port());
  common::process::Command sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"600"};
  sleeper.outputs = common::process::Outputs::Discard;
  auto stranger = common::process::spawn(sleeper);
  ASSERT_TRUE(stranger.ok());
  ServiceInfo own(ServiceKind::Functions, 3002);
  own.status = ServiceStatus::Running;
  // A stop that trusted the record's pid would signal the test process itself.
  own.pid = static_cast<std::uint32_t>(::getpid());
  ServiceInfo other(ServiceKind::Frontend, 5173);
  other.status = ServiceStatus::Running;
  other.pid = static_cast<std::uint32_t>(stranger->pid());
  s.app.add_service(own);
  s.app.add_service(other);

  s.command(AppCommand{AppCommand::StopService{ServiceKind::Functions}});
  s.command(AppCommand{AppCommand::StopService{ServiceKind::Frontend}});
  // An exact comparison, so a "Sent SIGTERM" line for either service would fail the test.
  EXPECT_EQ(system_lines(s.app), (std::vector<std::string>{"Functions Server has no PID - may already be stopped",
                                                           "Frontend Dev has no PID - may already be stopped"}));
  EXPECT_EQ(s.service(ServiceKind::Functions)->status, ServiceStatus::Running);  // the status stays
  // A successful try_wait without a value means the sleeper has not ended, so no signal has killed
  // it. It is then killed and reaped here, since the dashboard does not hold it.
  auto still = stranger->try_wait();
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(still->has_value());
  ASSERT_TRUE(stranger->kill(SIGKILL).ok());
  EXPECT_TRUE(stranger->wait().ok());
}

TEST(Commands, RestartOfThePlatformServiceWarnsAndComesBackRunning) {
  StubWorld world;
  Session s(world.project_dir(), free_port());
  s.start();
  ASSERT_TRUE(s.pump_until([&] { return s.completed(); }));
  // Start-up lines are dropped so that the exact comparison below covers the restart alone.
  s.app.logs.clear();
  s.command(AppCommand{AppCommand::RestartService{ServiceKind::Platform}});
  // The platform service has no pid, yet a restart marks it Stopped before bringing it back. A
  // plain stop without a held child leaves the status as it was, as OnlyHeldChildrenAreSignalled
  // checks.
  EXPECT_EQ(s.service(ServiceKind::Platform)->status, ServiceStatus::Stopped);
  ASSERT_TRUE(s.pump_until([&] { return s.has_line("✅ Platform API restarted successfully"); }));
  EXPECT_EQ(system_lines(s.app), (std::vector<std::string>{"Restarting Platform API...",
                                                           "Platform API has no PID - may already be stopped",
                                                           "Starting Platform API after restart...",
                                                           "✅ Platform API restarted successfully"}));
  EXPECT_EQ(s.service(ServiceKind::Platform)->status, ServiceStatus::Running);
}

TEST(Commands, RestartOrStartWithoutTheProjectFilesIsRefused) {
  struct Case {
    AppCommand command;
    std::vector<std::string> lines;
    std::string last_error;
  } cases[] = {
      {AppCommand{AppCommand::RestartService{ServiceKind::Functions}},
       {"Restarting Functions Server...", "Functions Server has no PID - may already be stopped",
        "Starting Functions Server after restart...", "No functions directory found"},
       "Failed to restart service"},
      {AppCommand{AppCommand::StartService{ServiceKind::Frontend}},
       {"Starting Frontend Dev...", "Spawning Frontend Dev...", "No package.json found"},
       "Failed to start service"},
  };
  for (auto& c : cases) {
    StubWorld world;
    const std::uint16_t port = free_port();
    Session s(world.project_dir(), port);
    // The session is never started, so the single record found below can only come from this
    // refused command.
    s.command(c.command);
    ASSERT_TRUE(s.pump_until([&] { return !s.records.empty(); }));
    EXPECT_EQ(system_lines(s.app), c.lines);
    ASSERT_EQ(s.app.services.size(), 1u);
    const ServiceInfo& record = s.app.services[0];
    EXPECT_EQ(record.status, ServiceStatus::Stopped);
    EXPECT_EQ(record.last_error, c.last_error);
    // The functions port follows the session's port, so 40000 gives 40001, while the frontend is
    // expected on 5173 whatever the session uses.
    EXPECT_EQ(record.port, record.kind == ServiceKind::Functions ? port + 1 : 5173);
  }
}

TEST(Commands, StartBringsAStoppedServiceBack) {
  RunningFrontend f;
  Session& s = *f.session;
  s.command(AppCommand{AppCommand::StopService{ServiceKind::Frontend}});
  // Sent straight after the stop with no wait in between; the events file at the end shows the old
  // instance's term before the new start.
  s.command(AppCommand{AppCommand::StartService{ServiceKind::Frontend}});
  EXPECT_EQ(s.service(ServiceKind::Frontend)->status, ServiceStatus::Starting);
  ASSERT_TRUE(s.pump_until([&] { return s.has_line("✅ Frontend Dev started successfully"); }));
  const pid_t second = wait_for_pid(f.world.record("pnpm.pid"));
  EXPECT_EQ(read_file(f.world.record("pnpm.events")), fmt::format("start {0}\nterm {0}\nstart {1}\n", f.pid, second));
}

// A stop while the frontend is still in its pause before Running: the record that follows says
// Stopped, never Running with the pid of a process that is gone.
TEST(Commands, StopDuringTheStartPauseLeavesTheServiceStopped) {
  StubWorld world;
  world.touch("package.json");
  world.touch("pnpm-lock.yaml");
  Session s(world.project_dir(), free_port());
  s.start();
  // The stop goes out as soon as the child is held, which is when its pause begins.
  std::optional<pid_t> held;
  // Asks the held set directly instead of pumping, so the child is noticed as soon as it is held.
  // The pump after it brings in the service record that later lines dereference.
  ASSERT_TRUE(wait_until([&] { return (held = dev::HeldChildren::global().pid_of(ServiceKind::Frontend)).has_value(); }));
  ASSERT_TRUE(s.pump_until([&] { return s.service(ServiceKind::Frontend) != nullptr; }));
  // A machine so slow that the whole pause passed meanwhile cannot show the case.
  if (s.completed()) GTEST_SKIP() << "the start-up pause was over before the stop could be sent";
  s.command(AppCommand{AppCommand::StopService{ServiceKind::Frontend}});
  const pid_t pid = *held;
  EXPECT_TRUE(contains_in_order(system_lines(s.app), {fmt::format("Stopped Frontend Dev (PID: {})", pid)}));
  // Start-up still has to complete although its frontend was stopped midway.
  ASSERT_TRUE(s.pump_until([&] { return s.completed(); }));
  EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
  // Takes in any record that arrived late, so a wrong Running would be seen by the checks below.
  s.pump();
  const ServiceInfo* frontend = s.service(ServiceKind::Frontend);
  EXPECT_EQ(frontend->status, ServiceStatus::Stopped);
  EXPECT_FALSE(frontend->pid.has_value());
  // Looks through the whole history, because a Running record later overwritten by Stopped would
  // not show in the final state.
  for (const auto& r : s.record_texts()) EXPECT_NE(r, "Frontend Running pid");
}

// Two restarts in quick succession: each start waits for the one before, so one instance is left.
TEST(Commands, QuickRestartsLeaveOneInstance) {
  RunningFrontend f;
  Session& s = *f.session;
  s.command(AppCommand{AppCommand::RestartService{ServiceKind::Frontend}});
  s.command(AppCommand{AppCommand::RestartService{ServiceKind::Frontend}});
  // Each match adds one, so the wait ends when both restarts have reported success, not after the
  // first.
  ASSERT_TRUE(s.pump_until([&] {
    int done = 0;
    for (const auto& e : s.logs) done += e.message == "✅ Frontend Dev restarted successfully";
    return done == 2;
  }));
  // start, term, start, term, start: each instance told once, one left.
  const std::string events = read_file(f.world.record("pnpm.events"));
  std::map<std::string, std::string> last_event;
  std::istringstream lines(events);
  // Reads the file as word and pid pairs and collects the words per pid, which makes the check
  // independent of how the instances' lines interleave.
  for (std::string word, pid; lines >> word >> pid;) last_event[pid] += word + " ";
  int running = 0;
  // Pids 41, 57 and 63 should give "start term ", "start term " and "start ": three instances, one
  // running. An instance told twice would give "start term term " and fail.
  for (const auto& [pid, words] : last_event) {
    EXPECT_TRUE(words == "start term " || words == "start ") << events;
    running += words == "start ";
  }
  EXPECT_EQ(last_event.size(), 3u) << events;
  EXPECT_EQ(running, 1) << events;
  // The surviving instance must also be the one the dashboard's record names.
  EXPECT_EQ(s.service(ServiceKind::Frontend)->pid, static_cast<std::uint32_t>(wait_for_pid(f.world.record("pnpm.pid"))));
}

// Once the dashboard quits, a start task still under way leaves nothing running.
TEST(Commands, AStartAfterQuitLeavesNoChild) {
  StubWorld world;
  world.touch("package.json");
  world.touch("pnpm-lock.yaml");
  Session s(world.project_dir(), free_port());
  // Nothing is held yet, so this stops no child; what counts is that it has finished before the
  // start command below, which must then leave no child behind.
  common::async::block_on(s.rt.executor(), dev::stop_held_children(5s));
  s.command(AppCommand{AppCommand::StartService{ServiceKind::Frontend}});
  ASSERT_TRUE(s.pump_until([&] { return s.has_line("⚠️ Frontend Dev started but not running. Status: Stopped"); }));
  // The child was ended and reaped before its record went out.
  EXPECT_TRUE(dev::HeldChildren::global().all().empty());
  EXPECT_EQ(s.service(ServiceKind::Frontend)->status, ServiceStatus::Stopped);
  EXPECT_FALSE(s.service(ServiceKind::Frontend)->pid.has_value());
}

// The action menu's "Open in Browser" row (row 1 of a stopped service) and its "o" key.
TEST(Commands, ActionMenuOpensTheServiceAddress) {
  StubWorld world;
  App app(world.project_dir(), 3001);
  app.screen = brisendal::tui::app::ScreenMode::Dashboard;
  ServiceInfo functions(ServiceKind::Functions, 3002);
  app.add_service(functions);
  app.show_action_menu = true;
  app.selected_action = 1;
  using brisendal::tui::events::KeyCode;
  dev::handle_key_event(app, {KeyCode::named(KeyCode::Name::Enter), {}});
  // Enter closed the menu, so it is opened again for the "o" key.
  app.show_action_menu = true;
  dev::handle_key_event(app, {KeyCode::character(U'o'), {}});
  // The opener's output is polled because it may come after the key handler returns. One address
  // is expected per key press, built from the service's own port 3002 and not the app's 3001.
  EXPECT_TRUE(wait_until([&] {
    return read_file(world.record("xdg-open.urls")) == "http://localhost:3002/api\nhttp://localhost:3002/api\n";
  }));
}

TEST(Commands, ClearAndUpdate) {
  App app("/tmp", 3001);
  app.add_log(LogEntry(LogLevel::Info, ServiceKind::System, "one"));
  common::async::SingleThreadScheduler rt;
  // `rt` is never run here, so clearing and updating must take effect inside handle_command
  // itself.
  dev::handle_command(app, AppCommand{AppCommand::ClearLogs{}}, rt.executor());
  EXPECT_TRUE(app.logs.empty());
  ServiceInfo info(ServiceKind::Functions, 3002);
  info.status = ServiceStatus::Running;
  dev::handle_command(app, AppCommand{AppCommand::UpdateService{info}}, rt.executor());
  ASSERT_EQ(app.services.size(), 1u);
  EXPECT_EQ(app.services[0].status, ServiceStatus::Running);
}

TEST(Commands, ExportWritesOneLinePerEntryOrSaysWhyNot) {
  common::testing::TempDir dir;
  struct Case {
    std::string path;
    std::string line;
  } cases[] = {
      {dir.file("logs.txt"), fmt::format("Exported logs to \"{}\"", dir.file("logs.txt"))},
      {dir.file("missing/logs.txt"),
       fmt::format("Failed to export logs to \"{}\": No such file or directory (os error 2)", dir.file("missing/logs.txt"))},
      {"/dev/full", "Failed to export logs to \"/dev/full\": No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    App app("/tmp", 3001);
    LogEntry first(LogLevel::Info, ServiceKind::System, "first");
    // 65500 ms after the start is 1 minute and 5.5 seconds, which the export prints as 01:05.500.
    first.timestamp = app.start_time + 65500ms;
    app.add_log(first);
    // Together with the first entry this makes 2001 lines and over 80,000 bytes of text.
    for (int i = 0; i < 2000; ++i) app.add_log(LogEntry(LogLevel::Warn, ServiceKind::Frontend, std::string(40, 'w')));
    common::async::SingleThreadScheduler rt;
    dev::handle_command(app, AppCommand{AppCommand::ExportLogs{c.path}}, rt.executor());
    ASSERT_FALSE(app.logs.empty());
    // The outcome is logged after the entries were written, so it is the last log line and not
    // part of the exported count.
    EXPECT_EQ(app.logs.back().message, c.line);
    // Only this path leaves a file to read: the second was never created, and reading /dev/full
    // yields zero bytes without end.
    if (c.path == dir.file("logs.txt")) {
      const std::string text = read_file(c.path);
      // Takes the text up to and including the first newline. Without one, npos + 1 wraps to 0 and
      // the empty result fails the comparison.
      EXPECT_EQ(text.substr(0, text.find('\n') + 1), "[01:05.500] [INFO] first\n");
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2001);
    }
  }
}

}  // namespace
}  // namespace dev_test
