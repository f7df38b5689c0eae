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
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "pipe_process.hpp"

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

}  // namespace
