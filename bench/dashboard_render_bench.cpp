// One dashboard frame at 120x45 with a full log ring (10,000 entries, filtered on every frame),
// drawn into the buffer and written to the terminal as changed cells; plus the worst case of a
// search query that lower-cases every message.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/terminal/terminal.hpp"
#include "cli/tui/app.hpp"
#include "cli/tui/ui.hpp"

namespace {

using namespace brisendal::tui;

app::App full_app() {
  app::App a("/project", 3001);
  a.screen = app::ScreenMode::Dashboard;
  a.add_service(services::ServiceInfo(services::ServiceKind::Platform, 3001));
  a.add_service(services::ServiceInfo(services::ServiceKind::Functions, 3002));
  a.add_service(services::ServiceInfo(services::ServiceKind::Frontend, 5173));
  for (int i = 0; i < 10000; ++i) {
    a.add_log(logger::LogEntry(logger::LogLevel::Info, static_cast<services::ServiceKind>(i % 3),
                               fmt::format("GET /api/items/{} 200 in {} ms — ok", i, i % 97)));
  }
  return a;
}

void draw_frames(benchmark::State& state, app::App& a) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  terminal::Terminal term(null_fd, 120, 45);
  int n = 0;
  for (auto _ : state) {
    // A new log row each frame, so every frame scrolls and rewrites the log panel.
    a.add_log(logger::LogEntry(logger::LogLevel::Warn, services::ServiceKind::Frontend, fmt::format("tick {}", n++)));
    auto drawn = term.draw([&](terminal::Frame& f) { ui::render(f, a); });
    benchmark::DoNotOptimize(drawn.ok());
  }
  ::close(null_fd);
}

void BM_DashboardFrame(benchmark::State& state) {
  app::App a = full_app();
  draw_frames(state, a);
}
BENCHMARK(BM_DashboardFrame)->Unit(benchmark::kMicrosecond);

void BM_DashboardFrameWithSearch(benchmark::State& state) {
  app::App a = full_app();
  a.search_query = "gt1";
  draw_frames(state, a);
}
BENCHMARK(BM_DashboardFrameWithSearch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
