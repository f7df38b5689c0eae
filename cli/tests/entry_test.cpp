// The entry's outcome handling: a runtime that cannot be built, a failing command and success.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <system_error>

#include "cli/entry.hpp"
#include "common/log.hpp"

namespace brisendal {
namespace {

// Reads the stream from its start and rewinds it again. The last rewind lets the same stream be
// written next: C streams need repositioning between reading and writing, and the next report then
// begins at the start of the file.
std::string read_all(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::rewind(f);
  return out;
}

commands::CommandTask succeed() { co_return commands::CommandResult{}; }

commands::CommandTask fail() {
  co_return common::Err(common::ErrorValue("Failed to do it", common::ErrorValue("because")));
}

TEST(Entry, RuntimeThatCannotBeBuiltEndsWith101) {
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  bool started = false;
  const int status = run(
      [&] {
        started = true;
        return succeed();
      },
      []() -> std::unique_ptr<common::async::MultiThreadScheduler> {
        // The error std::thread raises when the system cannot start another thread. run() must
        // turn it into status 101 and a message without calling the command factory, which
        // `started` shows.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      },
      err);
  EXPECT_EQ(status, 101);
  EXPECT_FALSE(started);
  // rfind at position 0 is a starts-with test; the text after the prefix comes from the exception
  // and is not pinned down.
  EXPECT_EQ(read_all(err).rfind("Failed building the Runtime: ", 0), 0u);
  std::fclose(err);
}

TEST(Entry, CommandOutcomeBecomesTheStatus) {
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  // Both runs share one file, so the successful run goes first and must leave it empty; the exact
  // match below then sees the failing run's report alone.
  EXPECT_EQ(run(succeed, build_runtime, err), 0);
  EXPECT_EQ(read_all(err), "");
  EXPECT_EQ(run(fail, build_runtime, err), 1);
  EXPECT_EQ(read_all(err), "Error: Failed to do it\n\nCaused by:\n    because\n");
  std::fclose(err);
}

TEST(Entry, FixedFiltersWriteOnlyTheProgramsOwnModules) {
  using spdlog::level::debug;
  using spdlog::level::info;
  using spdlog::level::off;
  struct Case {
    const char* target;
    spdlog::level::level_enum under_info;
    spdlog::level::level_enum under_debug;
  };
  // Under the info filter only brisendal and the names below it are on. The debug filter adds
  // dev_server and platform with their submodules, and the remaining targets stay off under both.
  const Case cases[] = {
      {"brisendal", info, debug},
      {"brisendal::commands::preview", info, debug},
      {"dev_server", off, debug},
      {"dev_server::routes", off, debug},
      {"platform", off, debug},
      {"platform::storage::local", off, debug},
      {"runtime::worker", off, off},
      {"server_integration::service", off, off},
      {"common::async", off, off},
      {"", off, off},  // spdlog's default logger, which libraries log through
  };
  auto info_filter = common::log::parse_filter(kInfoFilter);
  auto debug_filter = common::log::parse_filter(kDebugFilter);
  ASSERT_TRUE(info_filter.ok());
  ASSERT_TRUE(debug_filter.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(common::log::level_for(*info_filter, c.target), c.under_info);
    EXPECT_EQ(common::log::level_for(*debug_filter, c.target), c.under_debug);
  }
}

}  // namespace
}  // namespace brisendal
