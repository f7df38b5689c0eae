// The supervisor's start-up sequence, the service children it starts (stubs first on PATH and a
// real "npm run dev"), and the platform server it reuses or starts.
#include <sys/socket.h>

#include <algorithm>

#include "cli/platform_client/platform_client.hpp"
#include "cli/commands/dev/tests/session.hpp"
#include "dev_server/server.hpp"

namespace dev_test {
namespace {

// The three flags are independent, and the suite below runs all eight combinations. With server_up
// a platform server already answers on the session's port before start-up begins, so the
// supervisor must reuse it.
struct StartupCase {
  bool functions;
  bool frontend;
  bool server_up;
};

// Test names must be unique within the suite and hold no spaces or punctuation, so the two halves
// are joined directly: {true, false, true} becomes "FunctionsServerAlreadyUp". A new flag in
// StartupCase needs a part here too, or two cases would share a name.
std::string case_name(const ::testing::TestParamInfo<StartupCase>& info) {
  const auto& c = info.param;
  std::string name = c.functions && c.frontend ? "Both" : c.functions ? "Functions" : c.frontend ? "PackageJson" : "None";
  return name + (c.server_up ? "ServerAlreadyUp" : "ServerStartedHere");
}

// Starts a development platform server on `port` in the session's runtime and waits for it.
void start_server_first(Session& session, std::uint16_t port, const fs::path& dir) {
  dev_server::StartOptions options;
  options.port = port;
  options.project_dir = dir;
  auto server = dev_server::spawn_server(session.rt.executor(), options);
  const brisendal::platform_client::PlatformClient client(fmt::format("http://localhost:{}", port));
  // A failed request and an answer of "not healthy" both mean "not yet"; polling goes on until the
  // server reports itself healthy or wait_until gives up.
  ASSERT_TRUE(wait_until([&] {
    auto healthy = common::async::block_on(session.rt.executor(), client.health(2000ms));
    return healthy.ok() && *healthy;
  }));
}

class StartupSequence : public ::testing::TestWithParam<StartupCase> {};

// Builds the expected progress texts, service records and log lines from the case's flags, step by
// step in start-up order, and then compares whole sequences, so a missing, extra or swapped entry
// fails.
TEST_P(StartupSequence, ProgressRecordsAndLinesComeInOrder) {
  const StartupCase c = GetParam();
  StubWorld world;
  if (c.functions) world.add_functions();
  if (c.frontend) world.add_npm_fixture();
  const std::uint16_t port = free_port();
  Session session(world.project_dir(), port);
  // This has to come before session.start(): the expectations for server_up hold only if the
  // server is healthy when the supervisor first looks for it.
  if (c.server_up) start_server_first(session, port, world.project.path());

  session.start();
  ASSERT_TRUE(session.pump_until([&] { return session.completed(); }));

  // The platform step is there in every case and each service adds one, so the total runs from 1
  // (neither) to 3 (both).
  const std::size_t total = 1 + (c.functions ? 1 : 0) + (c.frontend ? 1 : 0);
  std::vector<std::string> progress = {fmt::format("Step(Starting platform services..., 1/{})", total)};
  std::vector<std::string> records = {"Platform Running"};
  std::vector<std::string> lines = {"Starting platform services..."};
  // A reused server gives no percentage and no "ready" line; only a server started here reports
  // both. The "Platform Running" record comes either way.
  if (!c.server_up) {
    progress.push_back(fmt::format("Percent({})", dev::step_percent(1, total)));
    lines.push_back("Platform services ready");
  }
  std::size_t current = 1;
  // `current` is raised before its texts are built, because steps count from 1. With functions and
  // no frontend the step reads 2/2; with both it reads 2/3 and the frontend follows as 3/3.
  if (c.functions) {
    ++current;
    progress.push_back(fmt::format("Step(Starting functions server..., {}/{})", current, total));
    progress.push_back(fmt::format("Percent({})", dev::step_percent(current, total)));
    records.insert(records.end(), {"Functions Starting", "Functions Running pid"});
    lines.insert(lines.end(), {"Starting functions server...", "Functions server started"});
  }
  if (c.frontend) {
    ++current;
    progress.push_back(fmt::format("Step(Starting frontend dev server..., {}/{})", current, total));
    // The frontend is the last step whenever it is present, so current equals total here and the
    // percentage can be written out.
    progress.push_back("Percent(100)");
    records.insert(records.end(), {"Frontend Starting", "Frontend Running pid"});
    lines.insert(lines.end(), {"Starting frontend dev server...", "NPM dev server started"});
  }
  progress.push_back("Complete");
  EXPECT_EQ(session.progress_texts(), progress);
  EXPECT_EQ(session.record_texts(), records);
  std::vector<std::string> seen;
  // Child output may land between the supervisor's own lines, so only messages that are in `lines`
  // are kept. Their order and number still count: a line logged twice would appear twice in
  // `seen`.
  for (const auto& entry : session.logs)
    if (std::find(lines.begin(), lines.end(), entry.message) != lines.end()) seen.push_back(entry.message);
  EXPECT_EQ(seen, lines);
  EXPECT_EQ(session.app.screen, brisendal::tui::app::ScreenMode::Dashboard);

  if (c.frontend) {
    // The node grandchild under "npm run dev" runs, with forced colour, and its lines arrive clean.
    const pid_t node = wait_for_pid(world.record("node.pid"));
    EXPECT_FALSE(process_gone(node));
    EXPECT_EQ(read_file(world.record("node.force_color")), "1\n");
    // Completion does not wait for what the child prints, so each of these lines gets its own
    // pumping. The fixture's stderr line must come in at Error level.
    EXPECT_TRUE(session.pump_until([&] { return session.has_line(ServiceKind::Frontend, LogLevel::Info, "VITE dev server running"); }));
    EXPECT_TRUE(session.pump_until([&] { return session.has_line(ServiceKind::Frontend, LogLevel::Error, "fixture stderr line"); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Supervisor, StartupSequence,
                         ::testing::Values(StartupCase{false, false, false}, StartupCase{false, false, true},
                                           StartupCase{true, false, false}, StartupCase{true, false, true},
                                           StartupCase{false, true, false}, StartupCase{false, true, true},
                                           StartupCase{true, true, false}, StartupCase{true, true, true}),
                         case_name);

// Only the presence of a lock file matters, so the files are empty. The first row fixes the
// precedence: with both present, pnpm wins over yarn. With neither, the choice falls back to npm.
TEST(Supervisor, PackageManagerFollowsTheLockFiles) {
  struct Case {
    std::vector<std::string> files;
    std::string manager;
  } cases[] = {
      {{"pnpm-lock.yaml", "yarn.lock"}, "pnpm"},
      {{"pnpm-lock.yaml"}, "pnpm"},
      {{"yarn.lock"}, "yarn"},
      {{}, "npm"},
  };
  for (const auto& c : cases) {
    // A new directory for each row keeps the lock files of one row from deciding the next.
    common::testing::TempDir dir;
    for (const auto& f : c.files) dir.write(f, "");
    EXPECT_EQ(dev::choose_package_manager(dir.path()), c.manager) << c.files.size();
  }
}

// Both stubs record how they were started; the frontend alone gets FORCE_COLOR.
TEST(Supervisor, ChildrenGetTheirCommandLinesDirectoryAndEnvironment) {
  StubWorld world;
  world.add_functions();
  world.add_npm_fixture();
  // With both lock files present the supervisor must pick pnpm, which is why the records read
  // below are those of the pnpm stub.
  world.touch("pnpm-lock.yaml");
  world.touch("yarn.lock");
  // Cleared so that a value in the environment of whoever runs the tests cannot reach the npx
  // stub, which is expected to record "unset".
  world.env.set("FORCE_COLOR", std::nullopt);
  Session session(world.project_dir(), free_port());
  session.start();
  ASSERT_TRUE(session.pump_until([&] { return session.completed(); }));

  // The stub records one argument per line. The directories are relative, which works only because
  // the child starts in the project directory, checked two lines further down.
  EXPECT_EQ(read_file(world.record("npx.argv")), "@brisendal-labs/functions\ndev\n--dir\nfunctions\n--output\n.brisendal\n");
  EXPECT_EQ(read_file(world.record("pnpm.argv")), "run\ndev\n");
  EXPECT_EQ(read_file(world.record("npx.cwd")), world.project_dir().string() + "\n");
  EXPECT_EQ(read_file(world.record("pnpm.cwd")), world.project_dir().string() + "\n");
  EXPECT_EQ(read_file(world.record("npx.force_color")), "unset\n");
  EXPECT_EQ(read_file(world.record("pnpm.force_color")), "1\n");
  EXPECT_TRUE(session.has_line(ServiceKind::Frontend, LogLevel::Info, "PNPM dev server started"));
  // Each child leads a group of its own; the test's process is in none of them.
  const pid_t npx = wait_for_pid(world.record("npx.pid"));
  // A process whose group id equals its own pid leads that group. The grandchild shares it, so a
  // signal to the group reaches both, while the test's own group stays out of its way.
  EXPECT_EQ(::getpgid(npx), npx);
  EXPECT_EQ(::getpgid(wait_for_pid(world.record("npx.grandchild.pid"))), npx);
  EXPECT_NE(::getpgid(0), npx);
}

// What the stubs print reaches the log line by line: colours and carriage returns gone, invalid
// bytes replaced, a 20 KB line cut into pieces, and each line at its stream's level.
TEST(Supervisor, ChildOutputArrivesCleanAndClassified) {
  StubWorld world;
  world.add_functions();
  world.add_npm_fixture();
  world.touch("yarn.lock");
  Session session(world.project_dir(), free_port());
  session.start();
  // Start-up can complete before the stubs' output has been read, so the test waits for lines it
  // knows they print before it looks at the rest.
  ASSERT_TRUE(session.pump_until([&] {
    return session.completed() && session.has_line(ServiceKind::Frontend, LogLevel::Info, "ok") &&
           session.has_line(ServiceKind::Functions, LogLevel::Info, "ok");
  }));
  // Standard error travels separately from standard output, so seeing "ok" does not mean that this
  // line has arrived.
  ASSERT_TRUE(session.pump_until([&] { return session.has_line(ServiceKind::Frontend, LogLevel::Error, "stderr line"); }));

  // The same text can get different levels: "error: x" on standard output is Info from functions
  // but Error from the frontend. Matching is case-sensitive, so "Error y" and "Warning w" stay
  // Info, and "error and warn" shows that error is tested before warn.
  struct Case {
    ServiceKind source;
    LogLevel level;
    std::string message;
  } cases[] = {
      {ServiceKind::Functions, LogLevel::Info, "ready in 5 ms"},
      {ServiceKind::Functions, LogLevel::Info, "crlf line"},
      {ServiceKind::Functions, LogLevel::Info, "bad \xEF\xBF\xBD byte"},
      {ServiceKind::Functions, LogLevel::Info, "error: x"},
      {ServiceKind::Functions, LogLevel::Error, "stderr line"},
      {ServiceKind::Frontend, LogLevel::Info, "ready in 5 ms"},
      {ServiceKind::Frontend, LogLevel::Error, "error: x"},
      {ServiceKind::Frontend, LogLevel::Info, "Error y"},
      {ServiceKind::Frontend, LogLevel::Warn, "warning z"},
      {ServiceKind::Frontend, LogLevel::Info, "Warning w"},
      {ServiceKind::Frontend, LogLevel::Error, "error and warn"},
      {ServiceKind::Frontend, LogLevel::Warn, "WARN upper"},
      {ServiceKind::Frontend, LogLevel::Error, "stderr line"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(session.has_line(c.source, c.level, c.message)) << c.message;
  // Collects the sizes of the pieces made up of nothing but 'x'. Empty messages are left out
  // explicitly, since find_first_not_of returns npos for them too. A line of 20000 bytes cut at
  // 8192 gives 8192, 8192 and 3616.
  std::vector<std::size_t> long_pieces;
  for (const auto& entry : session.logs)
    if (entry.source == ServiceKind::Functions && !entry.message.empty() && entry.message.find_first_not_of('x') == std::string::npos)
      long_pieces.push_back(entry.message.size());
  EXPECT_EQ(long_pieces, (std::vector<std::size_t>{8192, 8192, 20000 - 16384}));
}

// PATH leads to an empty directory, so starting the functions tool fails with ENOENT, error 2. The
// failure must stay with that one service and not end the start-up.
TEST(Supervisor, MissingFunctionsToolIsAnErrorRecordAndStartUpGoesOn) {
  common::testing::TempDir empty_path;
  StubWorld world(empty_path.str());
  world.add_functions();
  Session session(world.project_dir(), free_port());
  session.start();
  ASSERT_TRUE(session.pump_until([&] { return session.completed(); }));
  const std::string text = "No such file or directory (os error 2)";
  EXPECT_TRUE(session.has_line(ServiceKind::Functions, LogLevel::Error, "Failed to start functions server: " + text));
  const ServiceInfo* functions = session.service(ServiceKind::Functions);
  ASSERT_NE(functions, nullptr);
  EXPECT_EQ(functions->status, ServiceStatus::Error);
  // The record keeps the bare system error, while the log line above puts "Failed to start
  // functions server: " in front of it. No pid may be left on the record.
  EXPECT_EQ(functions->last_error, text);
  EXPECT_FALSE(functions->pid.has_value());
  // The failed step still counts as done: 1 of 2 gives 50, the functions step gives 100, and
  // Complete follows.
  EXPECT_EQ(session.progress_texts(),
            (std::vector<std::string>{"Step(Starting platform services..., 1/2)", "Percent(50)",
                                      "Step(Starting functions server..., 2/2)", "Percent(100)", "Complete"}));
}

// A listener that accepts and never answers: each health request is bounded, the server started
// here cannot bind the port, and the failure becomes an Error record and line.
TEST(Supervisor, SilentListenerOnThePlatformPortGivesAnErrorRecord) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero from the initialisation, so bind picks a free one, and getsockname below
  // reads back which.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The test never calls accept. The kernel completes connections for the backlog by itself, so a
  // client connects and then waits for an answer that does not come.
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  StubWorld world;
  // sin_port is in network byte order, hence ntohs. The listener has to stay open until start-up
  // has completed, or the port would become free for the server started here.
  Session session(world.project_dir(), ntohs(addr.sin_port));
  session.start();
  ASSERT_TRUE(session.pump_until([&] { return session.completed(); }));
  ::close(listener);
  const ServiceInfo* platform = session.service(ServiceKind::Platform);
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(platform->status, ServiceStatus::Error);
  ASSERT_TRUE(platform->last_error.has_value());
  // rfind with position 0 can match only at the very start, which makes this a prefix test; the
  // rest of the text depends on how the start failed.
  EXPECT_EQ(platform->last_error->rfind("Failed to start platform services: ", 0), 0u) << *platform->last_error;
  EXPECT_TRUE(session.has_line(ServiceKind::Platform, LogLevel::Error, *platform->last_error));
  // Unlike a failed functions step, a failed platform step reports no percentage: Complete comes
  // straight after the step.
  EXPECT_EQ(session.progress_texts(), (std::vector<std::string>{"Step(Starting platform services..., 1/1)", "Complete"}));
}

// The project has no frontend here, yet the address is still opened. The file is compared whole,
// so a second opening recorded by then would fail, and it is polled because the stub writes it in
// a process of its own.
TEST(Supervisor, OpenFlagOpensTheFrontendAddress) {
  StubWorld world;
  Session session(world.project_dir(), free_port());
  session.start(true);
  ASSERT_TRUE(session.pump_until([&] { return session.completed(); }));
  EXPECT_TRUE(wait_until([&] { return read_file(world.record("xdg-open.urls")) == "http://localhost:5173\n"; }));
}

// The failure comes back as text for the caller to show. Both standard streams are captured around
// the call and must stay empty.
TEST(Supervisor, OpenBrowserWithoutAnyBrowserGivesTheLineAndWritesNothing) {
  common::testing::TempDir empty_path;
  common::testing::EnvGuard path("PATH", empty_path.str());
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  const auto failed = dev::open_browser("http://localhost:5173");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(failed, "Failed to open browser: No such file or directory (os error 2). Please open http://localhost:5173 "
                    "manually.");
}

TEST(Supervisor, AbortedStartUpStopsAtItsWait) {
  StubWorld world;
  world.add_npm_fixture();
  Session session(world.project_dir(), free_port());
  auto handle = session.start();
  // Without functions the records are "Platform Running" and then "Frontend Starting", so a count
  // of two means that the frontend step has begun.
  ASSERT_TRUE(session.pump_until([&] { return session.record_texts().size() >= 2; }));  // Frontend Starting
  handle.abort();
  // Joining waits until the aborted task has really ended. Only then does the last pump see
  // everything it sent, and the missing completion means something.
  common::async::block_on(session.rt.executor(), handle.join());
  session.pump();
  EXPECT_FALSE(session.completed());
}

}  // namespace
}  // namespace dev_test
