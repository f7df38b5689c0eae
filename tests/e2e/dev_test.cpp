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
#include <sstream>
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
  // An object nobody stored is not found, as a key of the key-value store is.
  const auto missing =
      e2e::http_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/storage/no/such-object");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(missing.body, R"({"error":"Storage error: File not found: no/such-object"})");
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
  };
  const std::vector<Row> rows = {
      {"empty directory", false, false},
      {"functions and package.json", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    e2e::TempDir project("dev-e2e-");
    if (row.functions) fs::create_directories(project.path() / "functions");
    if (row.package_json) e2e::write_file(project.path() / "package.json", R"({"name": "fixture"})");
    const unsigned port = e2e::free_loopback_port();
    std::string service_lines;
    // The functions tool's port follows the platform port.
    if (row.functions) service_lines += "✅ Functions server ready at http://localhost:" + std::to_string(port + 1) + "/api\n";
    if (row.package_json) service_lines += "✅ Frontend dev server ready at http://localhost:5173\n";
    expect_session(project.path(), port, kGreeting + starting(port) + ready(port) + service_lines);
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
  // the terminal's modes are back to line editing with echo and signals. `exports` (NAME=value
  // words without quotes) and `dev_flags` apply to that run only.
  void start_dev(const std::string& global_flags = "", const std::string& dev_flags = "",
                 const std::string& exports = "") {
    const unsigned port = e2e::free_loopback_port();
    const std::string exported = exports.empty() ? "" : "export " + exports + "; ";
    session_->type_line("clear; cd '" + project_.path().string() + "' && sh -c 'echo $$ > dev.pid; " + exported +
                        "exec " + std::string(BRISENDAL_PATH) + " " + global_flags + " dev --port " +
                        std::to_string(port) + " " + dev_flags +
                        "'; echo \"EXIT=$?\"; if stty -a | grep -Eq -- '(^| )-(icanon|echo|isig)( |;|$)'; then "
                        "echo STTY=raw; else echo STTY=sane; fi");
  }

  // The rows of the screen as it was last read.
  std::vector<std::string> last_rows() const { return rows_of(session_->last_screen()); }
  static std::vector<std::string> rows_of(const std::string& screen) {
    std::vector<std::string> rows;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    return rows;
  }

  // The dashboard fills the screen and nothing else wrote over it: the header's top border on the
  // first row, the uptime on the second, and a bottom border on the last row. A frame drawn anew
  // after a resize may be read half written, so the screen is read again until it is whole or the
  // deadline passes.
  void expect_whole_frame(std::uint16_t height) {
    const auto whole = [&](const std::vector<std::string>& rows) {
      return rows.size() == height && rows.front().starts_with("╭─") && rows.front().ends_with("─╮") &&
             rows[1].find("Uptime: ") != std::string::npos && rows[2].starts_with("╰─") && rows[2].ends_with("─╯") &&
             rows.back().starts_with("└─") && rows.back().ends_with("─┘");
    };
    std::string screen = session_->last_screen();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!whole(rows_of(screen)) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      screen = session_->screen();
    }
    EXPECT_TRUE(whole(rows_of(screen))) << screen;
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
  // A child's line that moves the cursor, clears the screen and sets the window title shows
  // without its escape sequences, and nothing moved outside the log panel.
  session_->keys({"/"});
  session_->text("cursor");
  ASSERT_TRUE(session_->wait_for({"[Functions] cursor moved done"})) << session_->last_screen();
  expect_whole_frame(45);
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

  // Any size, down to one cell, and back; each drawn whole for its size: one cell shows a corner
  // of the log rows' block, ten rows only the log rows, 80x24 the header, the log rows and a
  // bottom border.
  session_->resize(1, 1);
  ASSERT_TRUE(session_->wait_for({"┘"})) << session_->last_screen();
  session_->resize(20, 10);
  ASSERT_TRUE(session_->wait_for({"┌ [FOLLOWING]", "ℹ [Fun"})) << session_->last_screen();
  EXPECT_EQ(session_->last_screen().find("Dev Server"), std::string::npos) << session_->last_screen();
  session_->resize(80, 24);
  ASSERT_TRUE(session_->wait_for({"Dev Server", "╭ Log Viewer", "[Functions]"})) << session_->last_screen();
  expect_whole_frame(24);
  session_->resize(100, 40);
  ASSERT_TRUE(session_->wait_for({"Dev Server", "[Functions]", "[Tab] Focus [h] Help [q] Quit"})) << session_->last_screen();
  expect_whole_frame(40);

  session_->keys({"q"});
  EXPECT_TRUE(session_->wait_for({"Thank you for using Brisendal!"})) << session_->last_screen();
  expect_clean_end(pids);
}

// No browser can be started (every name on PATH is a symlink that loops): the failures of
// "--open" and of "o" in the action menu are lines of the dashboard's log, and the frame stays
// whole at 80x24, where a line written past the renderer would scroll it.
TEST_F(DevDashboard, AFailedBrowserOpenIsALogLineAndTheFrameStaysWhole) {
  const fs::path no_browser = project_.path() / "no-browser";
  fs::create_directories(no_browser);
  for (const char* name : {"xdg-open", "firefox", "chromium", "google-chrome"}) {
    fs::create_symlink(name, no_browser / name);
  }
  session_->resize(80, 24);
  start_dev("", "--open", "PATH=" + no_browser.string() + ":$PATH");
  ASSERT_TRUE(services_started()) << session_->screen();
  const auto pids = stub_pids();
  session_->keys({"/"});
  session_->text("open browser");
  // The row is cut at the panel's edge before the address.
  ASSERT_TRUE(session_->wait_for({"[System] Failed to open browser: Too many levels"}))
      << session_->last_screen();
  expect_whole_frame(24);

  // "o" in the action menu of the selected service (the Platform API).
  session_->keys({"Escape"});
  ASSERT_TRUE(session_->wait_without({"Search:"})) << session_->last_screen();
  session_->keys({"Tab", "Enter"});
  ASSERT_TRUE(session_->wait_for({" Platform API Actions "})) << session_->last_screen();
  session_->keys({"o"});
  ASSERT_TRUE(session_->wait_without({" Platform API Actions "})) << session_->last_screen();
  session_->keys({"Tab", "/"});
  session_->text("please open");
  int failures = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (failures != 2 && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(session_->wait_for({"Search: please open"})) << session_->last_screen();
    failures = 0;
    for (const auto& row : last_rows()) failures += row.find("Failed to open browser") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(failures, 2) << session_->last_screen();
  expect_whole_frame(24);

  session_->keys({"Escape"});
  ASSERT_TRUE(session_->wait_without({"Search:"})) << session_->last_screen();
  session_->keys({"q"});
  expect_clean_end(pids);
}

// The action menu acts on the row it drew: the functions tool ends on its own while its menu is
// open with "Stop Service" marked; Enter then stops (nothing is left to stop), where the rows of
// a stopped service would have put "Open in Browser" under the marker.
TEST_F(DevDashboard, TheActionMenuActsOnTheRowItDrew) {
  start_dev("", "", "STUB_NPX_MODE=exit-later STUB_EXIT_AFTER=6");
  ASSERT_TRUE(session_->wait_for({"⚡ ● Functions Server"})) << session_->last_screen();
  session_->keys({"Tab", "Down", "Enter", "Down"});
  ASSERT_TRUE(session_->wait_for({" Functions Server Actions ", " ▶ Stop Service"})) << session_->last_screen();
  if (session_->last_screen().find("⚡ ● Functions Server") == std::string::npos) {
    GTEST_SKIP() << "the functions tool ended before its menu was open";
  }
  // It ends; the list shows it stopped while the menu keeps its rows.
  ASSERT_TRUE(session_->wait_for({"⚡ ○ Functions Server", " ▶ Stop Service", "Restart Service"}))
      << session_->last_screen();
  EXPECT_EQ(session_->last_screen().find("Start Service"), std::string::npos) << session_->last_screen();
  session_->keys({"Enter"});
  ASSERT_TRUE(session_->wait_for({"Functions Server has no PID - may already be stopped"})) << session_->last_screen();
  EXPECT_FALSE(fs::exists(records() / "xdg-open.urls"));
  const auto pids = stub_pids();
  session_->keys({"q"});
  expect_clean_end(pids);
}

// A frontend that floods the log: the frame stays whole through resizes to 80x24 and back, and
// the quit key still ends it all.
TEST_F(DevDashboard, HostileOutputAndResizesWhileTheLogFloods) {
  start_dev("", "", "STUB_PNPM_MODE=flood");
  ASSERT_TRUE(session_->wait_for({"Dev Server", "[Frontend] flood line"})) << session_->last_screen();
  expect_whole_frame(45);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    session_->resize(80, 24);
    ASSERT_TRUE(session_->wait_for({"Dev Server", "[Frontend] flood line"})) << session_->last_screen();
    expect_whole_frame(24);
    session_->resize(120, 45);
    ASSERT_TRUE(session_->wait_for({"Dev Server", "[Frontend] flood line", "[Tab] Focus [h] Help [q] Quit"}))
        << session_->last_screen();
    expect_whole_frame(45);
  }
  const auto pids = stub_pids();
  session_->keys({"q"});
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
