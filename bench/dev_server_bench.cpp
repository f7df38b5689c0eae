// Development platform server rates: key-value GETs through the real server on loopback (one
// keep-alive libcurl client, one request at a time) against TenantScopedKvStore::get in-process on
// the same SQLite file, in one run. Compare the two items_per_second figures.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/async/scheduler.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "dev_server/server.hpp"
#include "platform/kv/value.hpp"

namespace {

constexpr int kKeys = 1000;

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Fixture {
  std::filesystem::path dir;
  common::async::MultiThreadScheduler* sched = new common::async::MultiThreadScheduler(4);  // lives for the run
  std::optional<dev_server::DevServer> server;

  Fixture() {
    common::log::install_none();
    std::error_code ec;
    std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
    dir = base / ("dev-server-bench-" + common::random::string_from("abcdefghijklmnopqrstuvwxyz", 10));
    std::filesystem::create_directories(dir);
    dev_server::StartOptions options;
    options.port = 0;
    options.project_dir = dir;
    auto opened = common::async::block_on(sched->executor(), dev_server::DevServer::open(sched->executor(), options));
    if (!opened) throw std::runtime_error(opened.error().debug());
    server.emplace(std::move(opened).value());
    server->start();
    for (int i = 0; i < kKeys; ++i) {
      common::async::block_on(sched->executor(), put_one(i));
    }
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  common::async::Task<bool> put_one(int i) {
    auto r = co_await server->platform()->kv_store->put("bench", "key-" + std::to_string(i),
                                                       platform::kv::Value::string("value-" + std::to_string(i)));
    co_return r.ok();
  }
  common::async::Task<bool> get_one(int i) {
    auto r = co_await server->platform()->kv_store->get("bench", "key-" + std::to_string(i));
    co_return r.ok() && r->has_value();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // lives for the run
  return *f;
}

void BM_KvGetThroughServer(benchmark::State& state) {
  auto& f = fixture();
  CURL* curl = curl_easy_init();
  std::string sink;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const std::string base = "http://127.0.0.1:" + std::to_string(f.server->port()) + "/api/kv/bench/key-";
  int i = 0;
  for (auto _ : state) {
    std::string url = base + std::to_string(i++ % kKeys);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KvGetThroughServer)->UseRealTime();

void BM_KvGetInProcess(benchmark::State& state) {
  auto& f = fixture();
  int i = 0;
  for (auto _ : state) {
    if (!common::async::block_on(f.sched->executor(), f.get_one(i++ % kKeys))) {
      state.SkipWithError("get failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KvGetInProcess)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
