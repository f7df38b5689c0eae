// The preview's static answers without the network: request bytes parsed, handed to the preview's
// router (context, route decision, file cache hit, file answer, the request's log line) and the
// reply serialised to response bytes, for the prerendered page and an immutable asset, on one
// thread and on four at once (contention shows as a lower rate per thread). The request log line
// is written as the preview writes it (INFO on a console stream, here sent to /dev/null).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cli/commands/preview/environment.hpp"
#include "cli/commands/preview/request_handler.hpp"
#include "cli/commands/preview/settings.hpp"
#include "common/async/scheduler.hpp"
#include "common/log.hpp"
#include "common/testing/temp_dir.hpp"

namespace {

namespace bhttp = boost::beast::http;
namespace preview = brisendal::commands::preview;

constexpr const char* kManifest = R"({
  "version": 2, "runtime": "brisendal", "entrypoint": "server.js", "static": "static",
  "routing": {"prerendered": ["/", "/about"], "assets": ["/favicon.png", "/_app/immutable/entry/start.Bx3f9a.js"],
              "dynamic": {"serverRoutes": "/*"}, "functions": []},
  "routes": {"include": ["/*"], "exclude": []},
  "env": {"prefix": "PUBLIC_"},
  "features": {"ssr": true, "prerendering": true, "polyfill": false, "streaming": true, "compression": false},
  "metadata": {}
})";

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A build directory, the preview's state over it and its router, made once for every benchmark.
struct Preview {
  common::testing::TempDir dir;
  std::shared_ptr<const preview::AppState> state;
  common::http::Router router;

  Preview() {
    const auto build = dir.path() / "build";
    write_file(build / "manifest.json", kManifest);
    write_file(build / "static/index.html", "<!doctype html>" + std::string(3000, 'p'));
    write_file(build / "static/_app/immutable/entry/start.Bx3f9a.js", std::string(60, 'a'));
    write_file(build / "server.js", "async function handleRequest() { return new Response('x'); }");
    preview::PreviewArgs args;
    args.build_dir = build;
    const auto config = preview::server_config(args, preview::derive_working_values(args));
    common::async::MultiThreadScheduler setup(1);
    const preview::EnvMap env{{"ORIGIN", "http://localhost:3000"}};
    auto platform = common::async::block_on(
        setup.executor(), platform::platform::PlatformServices::create(
                              platform::tenant::TenantContext::development(), preview::platform_config(build, dir.path(), env)));
    auto app = std::make_shared<preview::AppState>();
    app->platform = std::make_shared<const platform::platform::PlatformServices>(std::move(platform).value());
    request_service::service::ServiceBuilder builder;
    builder.config(config).platform(app->platform).environment_variables(env);
    app->service = common::async::block_on(setup.executor(), builder.build()).value();
    app->config = config;
    app->manifest = app->service->manifest;
    app->tenants = preview::TenantChoice{true, nullptr};
    state = app;
    router = preview::create_router(state);
  }
};

Preview& shared_preview() {
  static Preview* p = new Preview();  // lives for the run
  return *p;
}

// The reply as the connection writes it: status line, the reply's headers (its content-length
// as the framing), the body.
void serialise(common::http::Reply& reply, std::string& out) {
  bhttp::response<bhttp::buffer_body> res;
  res.version(11);
  res.result(reply.status());
  for (const auto& [name, value] : reply.headers()) {
    if (name != "content-length") res.insert(name, value);
  }
  const std::string_view body = reply.fixed_body();
  res.content_length(body.size());
  res.keep_alive(true);
  res.body().data = const_cast<char*>(body.data());
  res.body().size = body.size();
  res.body().more = false;
  bhttp::serializer<false, bhttp::buffer_body> sr(res);
  boost::system::error_code ec;
  while (!sr.is_done() && !ec) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
}

void run_static(benchmark::State& state, std::string_view target) {
  auto& p = shared_preview();
  const std::string head = "GET " + std::string(target) +
                           " HTTP/1.1\r\nhost: 127.0.0.1:4173\r\nuser-agent: wrk\r\naccept: */*\r\n\r\n";
  common::async::SingleThreadScheduler s;
  std::string out;
  std::atomic<bool> failed = false;
  s.block_on([&]() -> common::async::Task<void> {
    for (auto _ : state) {
      bhttp::request_parser<bhttp::empty_body> parser;
      boost::system::error_code ec;
      parser.put(boost::asio::buffer(head), ec);
      auto& msg = parser.get();
      common::http::Request request(msg.method(), std::string_view(msg.method_string()),
                                    std::string_view(msg.target()), msg.version(), msg.base(), {}, nullptr);
      auto reply = co_await p.router.dispatch(request);
      out.clear();
      serialise(reply, out);
      if (reply.status() != 200 || ec) failed = true;
      benchmark::DoNotOptimize(out.data());
    }
  }());
  if (failed) state.SkipWithError("a static answer was not 200");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void BM_StaticPrerendered(benchmark::State& state) { run_static(state, "/"); }
BENCHMARK(BM_StaticPrerendered)->UseRealTime();
BENCHMARK(BM_StaticPrerendered)->Threads(4)->UseRealTime();

void BM_StaticImmutableAsset(benchmark::State& state) {
  run_static(state, "/_app/immutable/entry/start.Bx3f9a.js");
}
BENCHMARK(BM_StaticImmutableAsset)->UseRealTime();
BENCHMARK(BM_StaticImmutableAsset)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The request lines at INFO, as the preview logs them, written to /dev/null (the report keeps
  // stdout).
  const int saved = ::dup(2);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  (void)common::log::install("brisendal=info", common::log::Output::Stderr);
  shared_preview();
  ::dup2(null_fd, 2);
  benchmark::RunSpecifiedBenchmarks();
  ::dup2(saved, 2);
  benchmark::Shutdown();
  return 0;
}
