// `brisendal -q dev` as a user runs it in a project directory: the exact lines on standard output
// (each there as soon as it is printed, though the output is a pipe), the development platform
// server answering while it waits, Ctrl+C ending it with the goodbye and status 0, a second run
// reusing the first one's server, and a port held by a listener that never answers ending with
// the error and status 1 instead of a ready line.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <cstdlib>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "pipe_process.hpp"
#include "tmux_session.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kGreeting =
    "🌸 Brisendal Runtime - Development Server\n"
    "Starting services in headless mode...\n\n";
const std::string kHint = "\nPress Ctrl+C to stop all services\n";
const std::string kGoodbye = "\n⚙️  Shutting down...\n✨ Goodbye!\n";

std::string starting(unsigned port) { return "Starting platform services on port " + std::to_string(port) + "...\n"; }
std::string ready(unsigned port) {
  return "✅ Platform services ready at http://localhost:" + std::to_string(port) + "\n";
}

std::vector<std::string> dev_args(unsigned port) { return {"-q", "dev", "--port", std::to_string(port)}; }

// Runs `brisendal -q dev` in `project` until the Ctrl+C hint, checks the server, then interrupts.
void expect_session(const fs::path& project, unsigned port, const std::string& until_hint) {
  e2e::PipeProcess dev(BRISENDAL_PATH, dev_args(port), project);
  ASSERT_TRUE(dev.expect(kHint)) << dev.out() << dev.err();
  EXPECT_EQ(dev.out(), until_hint + kHint);
  const auto health = e2e::http_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/health");
  EXPECT_EQ(health.status, 200) << health.error;
  dev.signal(SIGINT);
  EXPECT_EQ(dev.wait(), 0) << dev.err();
  EXPECT_EQ(dev.out(), until_hint + kHint + kGoodbye);
  EXPECT_EQ(dev.err(), "");
}

TEST(DevHeadless, PrintsWhereTheServicesAreAndSaysGoodbyeOnCtrlC) {
  struct Row {
    std::string name;
    bool functions;
    bool package_json;
    unsigned port;  // 0: a free one
    std::string service_lines;
  };
  const std::vector<Row> rows = {
      {"empty directory", false, false, 0, ""},
      {"functions and package.json at 3005", true, true, 3005,
       "✅ Functions server ready at http://localhost:3006/api\n"
       "✅ Frontend dev server ready at http://localhost:5173\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    e2e::TempDir project("dev-e2e-");
    if (row.functions) fs::create_directories(project.path() / "functions");
    if (row.package_json) e2e::write_file(project.path() / "package.json", R"({"name": "fixture"})");
    const unsigned port = row.port != 0 ? row.port : e2e::free_loopback_port();
    expect_session(project.path(), port, kGreeting + starting(port) + ready(port) + row.service_lines);
    // The server kept its data in the project directory.
    EXPECT_TRUE(fs::exists(project.path() / "brisendal.db"));
  }
}

TEST(DevHeadless, ASecondRunReusesTheServerOfTheFirst) {
  e2e::TempDir first_dir("dev-e2e-first-");
  e2e::TempDir second_dir("dev-e2e-second-");
  const unsigned port = e2e::free_loopback_port();
  e2e::PipeProcess first(BRISENDAL_PATH, dev_args(port), first_dir.path());
  ASSERT_TRUE(first.expect(kHint)) << first.out() << first.err();

  // No "Starting platform services" line: the first run's server answers.
  expect_session(second_dir.path(), port, kGreeting + ready(port));
  EXPECT_FALSE(fs::exists(second_dir.path() / "brisendal.db"));

  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 0) << first.err();
  EXPECT_EQ(first.out(), kGreeting + starting(port) + ready(port) + kHint + kGoodbye);
}

TEST(DevHeadless, TwoRunsStartedTogetherShareOneServer) {
  e2e::TempDir first_dir("dev-e2e-a-");
  e2e::TempDir second_dir("dev-e2e-b-");
  const unsigned port = e2e::free_loopback_port();
  e2e::PipeProcess first(BRISENDAL_PATH, dev_args(port), first_dir.path());
  e2e::PipeProcess second(BRISENDAL_PATH, dev_args(port), second_dir.path());
  for (auto* dev : {&first, &second}) {
    ASSERT_TRUE(dev->expect(ready(port) + kHint)) << dev->out() << dev->err();
  }
  for (auto* dev : {&first, &second}) {
    dev->signal(SIGINT);
    EXPECT_EQ(dev->wait(), 0) << dev->err();
  }
}

TEST(DevHeadless, AProjectDirectoryThatIsNotThereIsRefused) {
  e2e::TempDir dir("dev-e2e-missing-");
  e2e::write_file(dir.path() / "file", "");
  for (const fs::path& project : {dir.path() / "missing" / "app", dir.path() / "file"}) {
    SCOPED_TRACE(project.string());
    for (const bool quiet : {true, false}) {
      std::vector<std::string> args = dev_args(e2e::free_loopback_port());
      if (!quiet) args.erase(args.begin());
      args.push_back(project.string());
      const auto run = e2e::run_process(BRISENDAL_PATH, args);
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.err.rfind("Error: Failed to open the project directory\n\nCaused by:\n    " + project.string(), 0), 0u)
          << run.err;
    }
  }
  // Nothing was made in its place.
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(DevHeadless, AListenerThatNeverAnswersEndsWithTheError) {
  // Accepts connections (the backlog does) and never answers; the port stays taken.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const unsigned port = silent.local_endpoint().port();
  e2e::TempDir project("dev-e2e-silent-");

  e2e::PipeProcess dev(BRISENDAL_PATH, dev_args(port), project.path());
  EXPECT_EQ(dev.wait(), 1) << dev.out();
  EXPECT_EQ(dev.out(), kGreeting + starting(port));
  EXPECT_EQ(dev.err().rfind("Error: Failed to start platform services\n\nCaused by:\n", 0), 0u) << dev.err();
  EXPECT_NE(dev.err().find("in use"), std::string::npos) << dev.err();
}

// The dashboard in a real terminal (tmux, 120x45, UTF-8) over a project whose functions tool and
// frontend dev server are stand-ins on PATH: what it shows, what keys do, and that every way out
// stops the services and gives the shell back with sane terminal modes.
class DevDashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    fs::create_directories(project_.path() / "functions");
    e2e::write_file(project_.path() / "package.json", R"({"name": "fixture", "scripts": {"dev": "vite"}})");
    e2e::write_file(project_.path() / "pnpm-lock.yaml", "lockfileVersion: '6.0'\n");
    fs::create_directories(records());
    const char* path = std::getenv("PATH");
    session_ = std::make_unique<e2e::TmuxSession>(
        120, 45,
        e2e::EnvChanges{{"LANG", "C.UTF-8"},
                        {"TERM", "xterm-256color"},
                        {"PATH", std::string(DEV_STUBS_DIR) + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                        {"STUB_RECORD_DIR", records().string()}});
  }

  fs::path records() const { return project_.path() / "records"; }

  // Starts `brisendal dev` in the project; when it ends the shell prints its status and whether
  // the terminal's modes are back to line editing with echo and signals.
  void start_dev(const std::string& global_flags = "") {
    const unsigned port = e2e::free_loopback_port();
    session_->type_line("clear; cd '" + project_.path().string() + "' && sh -c 'echo $$ > dev.pid; exec " +
                        std::string(BRISENDAL_PATH) + " " + global_flags + " dev --port " + std::to_string(port) +
                        "'; echo \"EXIT=$?\"; if stty -a | grep -Eq -- '(^| )-(icanon|echo|isig)( |;|$)'; then "
                        "echo STTY=raw; else echo STTY=sane; fi");
  }
  pid_t pid_in(const fs::path& file) const { return static_cast<pid_t>(std::stol(e2e::read_file(file))); }

  // Waits until the stand-ins of both services run.
  bool services_started() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (fs::exists(records() / "npx.grandchild.pid") && fs::exists(records() / "pnpm.grandchild.pid")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The stand-ins and the processes they started, as recorded.
  std::vector<pid_t> stub_pids() const {
    std::vector<pid_t> pids;
    for (const char* name : {"npx.pid", "npx.grandchild.pid", "pnpm.pid", "pnpm.grandchild.pid"}) {
      if (fs::exists(records() / name)) pids.push_back(pid_in(records() / name));
    }
    return pids;
  }

  // After the end: the shell is back with sane modes and no stand-in process is left.
  void expect_clean_end(const std::vector<pid_t>& pids) {
    EXPECT_TRUE(session_->wait_for({"EXIT=0", "STTY=sane"})) << session_->last_screen();
    EXPECT_EQ(session_->last_screen().find("STTY=raw"), std::string::npos);
    for (pid_t pid : pids) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_NE(::kill(pid, 0), 0) << "pid " << pid << " outlived dev";
    }
    for (const auto& entry : fs::directory_iterator(records())) fs::remove(entry.path());
  }

  e2e::TempDir project_{"dev-dashboard-"};
  std::unique_ptr<e2e::TmuxSession> session_;
};

TEST_F(DevDashboard, ShowsTheServicesAndAnswersKeys) {
  start_dev("--debug");
  ASSERT_TRUE(services_started()) << session_->screen();
  ASSERT_TRUE(session_->wait_for({"Dev Server", "Platform API", "Functions Server", "Frontend Dev", "[Frontend]"}))
      << session_->last_screen();
  // The program's own log lines are in the dashboard's log, not written over it.
  session_->keys({"/"});
  session_->text("server listening");
  ASSERT_TRUE(session_->wait_for({"[System] dev_server: Development server listening on"})) << session_->last_screen();
  session_->keys({"Escape"});
  ASSERT_TRUE(session_->wait_without({"Search:"})) << session_->last_screen();
  const auto pids = stub_pids();

  session_->keys({"h"});
  ASSERT_TRUE(session_->wait_for({"Keyboard Shortcuts"})) << session_->last_screen();
  session_->keys({"q"});  // hides the help, does not quit
  ASSERT_TRUE(session_->wait_without({"Keyboard Shortcuts"})) << session_->last_screen();

  // Services focused; Up from the first wraps to the last, the frontend.
  session_->keys({"Tab", "Up", "Enter"});
  ASSERT_TRUE(session_->wait_for({" Frontend Dev Actions "})) << session_->last_screen();
  session_->keys({"s"});
  ASSERT_TRUE(session_->wait_for({"Stopping Frontend Dev..."})) << session_->last_screen();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (e2e::read_file(records() / "pnpm.events").find("term ") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(e2e::read_file(records() / "pnpm.events").find("term "), std::string::npos);

  // Back to the logs; a search keeps the matching rows only.
  session_->keys({"Tab", "/"});
  session_->text("err");
  ASSERT_TRUE(session_->wait_for({"error: x"})) << session_->last_screen();
  ASSERT_TRUE(session_->wait_without({"crlf line"})) << session_->last_screen();
  // Leaving the search (Esc alone: followed at once by a key it would read as Alt+key), then the
  // Functions tab: its rows only.
  session_->keys({"Escape"});
  ASSERT_TRUE(session_->wait_without({"Search:"})) << session_->last_screen();
  session_->keys({"3"});
  ASSERT_TRUE(session_->wait_for({"[Functions]", "crlf line"})) << session_->last_screen();
  ASSERT_TRUE(session_->wait_without({"[Frontend]"})) << session_->last_screen();

  // Any size, down to one cell, and back.
  for (const auto& [width, height] : {std::pair{1, 1}, {20, 10}, {80, 24}}) {
    session_->resize(width, height);
  }
  session_->resize(100, 40);
  ASSERT_TRUE(session_->wait_for({"Dev Server", "[Functions]"})) << session_->last_screen();

  session_->keys({"q"});
  EXPECT_TRUE(session_->wait_for({"Thank you for using Brisendal!"})) << session_->last_screen();
  expect_clean_end(pids);
}

TEST_F(DevDashboard, TerminationSignalsRunTheQuitSequence) {
  for (int number : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(number);
    start_dev();
    ASSERT_TRUE(services_started()) << session_->screen();
    ASSERT_TRUE(session_->wait_for({"Dev Server"})) << session_->last_screen();
    const auto pids = stub_pids();
    ::kill(pid_in(project_.path() / "dev.pid"), number);
    expect_clean_end(pids);
  }
}

TEST_F(DevDashboard, AnNpmProjectLeavesNoGrandchildBehind) {
  // The fixture's "dev" script runs node under npm: a grandchild of dev.
  fs::remove(project_.path() / "pnpm-lock.yaml");
  fs::remove(project_.path() / "package.json");
  fs::remove_all(project_.path() / "functions");
  for (const char* name : {"package.json", "dev-server.js"}) {
    fs::copy_file(fs::path(DEV_STUBS_DIR) / "npm-fixture" / name, project_.path() / name);
  }
  start_dev();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(records() / "node.pid") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(fs::exists(records() / "node.pid")) << session_->screen();
  ASSERT_TRUE(session_->wait_for({"Frontend Dev", "dev server running"})) << session_->last_screen();
  const pid_t node = pid_in(records() / "node.pid");
  session_->keys({"C-c"});
  expect_clean_end({node});
}

TEST_F(DevDashboard, ATerminalItCannotUseEndsWithTheErrorOnTheNormalScreen) {
  struct Row {
    std::string redirect;
    std::string error;
  };
  const Row rows[] = {
      {"< /dev/null", "Error: Failed to enable raw mode (run `brisendal -q dev` for plain output)"},
      {"> /dev/full", "Error: Failed to set up the terminal"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.redirect);
    session_->type_line("clear; cd '" + project_.path().string() + "' && " + BRISENDAL_PATH + " dev --port " +
                        std::to_string(e2e::free_loopback_port()) + " " + row.redirect +
                        "; echo \"EXIT=$?\"; if stty -a | grep -Eq -- '(^| )-(icanon|echo|isig)( |;|$)'; then "
                        "echo STTY=raw; else echo STTY=sane; fi");
    EXPECT_TRUE(session_->wait_for({row.error, "EXIT=1", "STTY=sane"})) << session_->last_screen();
    // Nothing was started.
    EXPECT_FALSE(fs::exists(records() / "npx.pid"));
  }
}

}  // namespace
