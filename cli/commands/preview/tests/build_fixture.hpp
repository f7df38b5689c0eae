// Test support: a small build directory (manifest, a prerendered page, an asset listed but
// missing, a server bundle whose dynamic routes stream or never end) and the preview's state
// built over it with real platform services in the same temporary directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cli/commands/preview/request_handler.hpp"
#include "cli/commands/preview/settings.hpp"
#include "common/async/scheduler.hpp"
#include "common/testing/temp_dir.hpp"

namespace brisendal::commands::preview::testing {

inline constexpr const char* k_manifest = R"({
  "version": 2,
  "runtime": "brisendal",
  "entrypoint": "server.js",
  "static": "static",
  "routing": {
    "prerendered": ["/"],
    "assets": ["/missing.js"],
    "dynamic": {},
    "functions": []
  },
  "routes": {"include": ["/*"], "exclude": []},
  "env": {"prefix": "PUBLIC_"},
  "features": {"ssr": true, "prerendering": true, "polyfill": false, "streaming": true, "compression": false},
  "metadata": {}
})";

// "/stream" sends "first" and then "second" once the client asked "/release"; "/endless" never
// ends its body; any other path answers its own path.
inline constexpr const char* k_server = R"(
async function handleRequest(req) {
  const enc = new TextEncoder();
  const path = new URL(req.url).pathname;
  if (path === '/endless') {
    return new Response(new ReadableStream({async start(c) {
      for (;;) { c.enqueue(enc.encode('tick\n')); await new Promise((r) => setTimeout(r, 50)); }
    }}), {headers: {'content-type': 'text/plain'}});
  }
  if (path === '/stream') {
    return new Response(new ReadableStream({async start(c) {
      c.enqueue(enc.encode('first'));
      for (;;) {
        const v = await platform.kv.get('test', 'released');
        if (v) break;
        await new Promise((r) => setTimeout(r, 20));
      }
      c.enqueue(enc.encode(' second')); c.close();
    }}), {headers: {'content-type': 'text/plain'}});
  }
  if (path === '/release') { await platform.kv.put('test', 'released', '1'); return new Response('released'); }
  return new Response('path ' + path, {headers: {'content-type': 'text/plain'}});
}
)";

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class BuildFixture {
 public:
  BuildFixture() {
    write_file(build() / "manifest.json", k_manifest);
    write_file(build() / "static/index.html", "<h1>home</h1>");
    write_file(build() / "server.js", k_server);
  }
  std::filesystem::path build() const { return dir_.path() / "build"; }
  const std::filesystem::path& root() const { return dir_.path(); }

  // The state run() would build for this directory, with the given tenant choice.
  std::shared_ptr<const AppState> state(TenantChoice tenants) {
    PreviewArgs args;
    args.build_dir = build();
    const auto config = server_config(args, derive_working_values(args));
    common::async::MultiThreadScheduler setup(1);
    const EnvMap env{{"ORIGIN", "http://localhost:3000"}};
    auto created = common::async::block_on(
        setup.executor(), platform::platform::PlatformServices::create(
                              platform::tenant::TenantContext::development(), platform_config(build(), root(), env)));
    EXPECT_TRUE(created.ok());
    auto state = std::make_shared<AppState>();
    state->platform = std::make_shared<const platform::platform::PlatformServices>(std::move(created).value());
    request_service::service::ServiceBuilder builder;
    builder.config(config).platform(state->platform).environment_variables(env);
    auto service = common::async::block_on(setup.executor(), builder.build());
    EXPECT_TRUE(service.ok()) << (service.ok() ? "" : service.error().to_string());
    state->service = std::move(service).value();
    state->config = config;
    state->manifest = state->service->manifest;
    state->tenants = std::move(tenants);
    return state;
  }

 private:
  common::testing::TempDir dir_;
};

}  // namespace brisendal::commands::preview::testing
