/*
 * Exercises the logging helpers from filter text to output, then credential redaction and the
 * debug text forms. Filter strings are parsed and queried directly, then installed to show that
 * levels reach live loggers and that captures and redirected sinks receive the lines. Installed
 * levels and the current sink are shared across loggers, so the tests that change them finish with
 * `install_none` and hand the sink returned by `redirect` back.
 */
#include "common/log.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include "common/debug_format.hpp"
#include "common/error_value.hpp"
#include "common/testing/wait_until.hpp"

namespace {

using spdlog::level::level_enum;

TEST(LogFilter, LevelsPerModule) {
  auto d = common::log::parse_filter("brisendal=debug,dev_server=debug,platform=debug");
  ASSERT_TRUE(d.ok());
  struct Case {
    std::string name;
    level_enum level;
  } cases[] = {{"brisendal", level_enum::debug},
               {"platform", level_enum::debug},
               {"platform::kv", level_enum::debug},
               {"platformx", level_enum::off},
               {"runtime", level_enum::off}};
  // A module covers its children only at a `::` boundary: `platform::kv` takes debug from
  // `platform`, while `platformx` merely shares letters and stays off. With no bare level in the
  // filter, unnamed modules are off.
  for (const auto& c : cases) EXPECT_EQ(common::log::level_for(*d, c.name), c.level) << c.name;

  // The bare `warn` is the default for unnamed modules, and spaces around entries are accepted.
  // The more specific name wins regardless of position: `runtime::worker` stays at trace although
  // `runtime=info` comes later.
  auto with_default = common::log::parse_filter("warn, runtime::worker=trace ,runtime=info");
  ASSERT_TRUE(with_default.ok());
  EXPECT_EQ(common::log::level_for(*with_default, "runtime::worker"), level_enum::trace);
  EXPECT_EQ(common::log::level_for(*with_default, "runtime::executor"), level_enum::info);
  EXPECT_EQ(common::log::level_for(*with_default, "cli"), level_enum::warn);

  EXPECT_FALSE(common::log::parse_filter("brisendal=loud").ok());
}

TEST(LogFilter, InstallAppliesToExistingLoggersAndCaptureSeesMessages) {
  // Fetched before `install`, so the level check proves that existing loggers are updated.
  auto lg = common::log::get("platform::test");
  ASSERT_TRUE(common::log::install("platform=info").ok());
  EXPECT_EQ(lg->level(), level_enum::info);
  {
    common::log::CaptureGuard capture(level_enum::info);
    lg->warn("careful {}", 1);
    lg->debug("hidden");
    EXPECT_TRUE(capture.sink().contains("careful 1"));
    EXPECT_FALSE(capture.sink().contains("hidden"));
  }
  common::log::install_none();
  EXPECT_EQ(lg->level(), level_enum::off);
}

TEST(LogFilter, RedirectKeepsLevelsAndReachesLaterLoggers) {
  auto before = common::log::get("brisendal::redirect_test");
  ASSERT_TRUE(common::log::install("brisendal=info").ok());
  auto sink = std::make_shared<common::log::CaptureSink>();
  auto previous = common::log::redirect(sink);
  // Created after the redirect, whereas `before` predates it; both must reach the new sink.
  auto later = common::log::get("brisendal::redirect_later");
  before->info("shown {}", 1);
  before->debug("below the level");
  later->warn("from a later logger");
  EXPECT_TRUE(sink->contains("shown 1"));
  EXPECT_FALSE(sink->contains("below the level"));
  EXPECT_TRUE(sink->contains("from a later logger"));
  EXPECT_EQ(before->level(), level_enum::info);
  common::log::redirect(previous);
  before->info("after");
  EXPECT_FALSE(sink->contains("after"));
  common::log::install_none();
}

// Captures come and go and sinks are redirected while other threads log without pause: every
// line reaches a live sink (no crash, no line written into a sink already gone), and a capture
// sees the lines logged while it is installed.
TEST(LogFilter, SinksChangeWhileOtherThreadsLog) {
  ASSERT_TRUE(common::log::install("brisendal=info").ok());
  // The null sink swallows the writers' flood; the sink it replaces is kept for the end.
  auto console = common::log::redirect(std::make_shared<spdlog::sinks::null_sink_mt>());
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&stop, t] {
      auto lg = common::log::get("brisendal::sink_swap_test");
      while (!stop.load(std::memory_order_relaxed)) lg->info("writer {}", t);
    });
  }
  for (int i = 0; i < 300; ++i) {
    if (i % 2 == 0) {
      common::log::CaptureGuard capture;
      // Writers run on their own schedule, so this polls until a line lands in this round's fresh
      // capture.
      ASSERT_TRUE(common::testing::wait_until([&] { return capture.sink().contains("writer"); }));
    } else {
      auto sink = std::make_shared<common::log::CaptureSink>();
      auto previous = common::log::redirect(sink);
      // The local sink reference goes away right after this swap, possibly while a writer is
      // mid-call.
      common::log::redirect(previous);
    }
  }
  stop = true;
  // Joining before the console sink returns keeps writer lines out of it.
  for (auto& w : writers) w.join();
  common::log::redirect(console);
  common::log::install_none();
}

TEST(Redaction, CredentialHeadersOnly) {
  struct Case {
    std::string name;
    bool secret;
  } cases[] = {{"Authorization", true}, {"cookie", true},           {"Set-Cookie", true},
               {"PROXY-AUTHORIZATION", true}, {"content-type", false}, {"x-cookie", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(common::log::is_credential_header(c.name), c.secret) << c.name;
    // The value is replaced exactly when the name is a credential header, whatever its case;
    // `x-cookie` shows that a matching suffix is not enough.
    EXPECT_EQ(common::log::redact_header(c.name, "v") == "[redacted]", c.secret) << c.name;
  }
}

TEST(DebugForm, StructTupleAndQuoting) {
  EXPECT_EQ(common::DebugStruct("Timeout").field("timeout_ms", "1500").finish(),
            "Timeout { timeout_ms: 1500 }");
  EXPECT_EQ(common::DebugStruct("InvalidBundle").finish(), "InvalidBundle");
  EXPECT_EQ(common::debug_tuple("Io", common::debug_quote("a\"b\\c\n")),
            "Io(\"a\\\"b\\\\c\\n\")");
  common::ErrorValue e("outer", common::ErrorValue("inner", common::ErrorValue("root")));
  EXPECT_EQ(e.to_string(), "outer");
  EXPECT_EQ(e.chain_text(), "outer: inner: root");
  // The outer error heads the text unnumbered; causes count from 0, nearest first.
  EXPECT_EQ(e.debug(), "outer\n\nCaused by:\n    0: inner\n    1: root");
}

}  // namespace
