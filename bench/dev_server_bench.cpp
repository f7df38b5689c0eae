// Development platform server rates through the real server on loopback (one keep-alive libcurl
// client, one request at a time) against the same platform call in-process on the same files, in
// one run: key-value GETs, findOne by "_id", 4 KiB object GETs, and a 64 MiB streamed PUT (MB/s).
// Compare each pair's items_per_second or bytes_per_second.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/async/scheduler.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "dev_server/server.hpp"
#include "platform/kv/value.hpp"
#include "platform/storage/storage.hpp"

namespace {

// Times the same store operations twice, once as HTTP requests through a libcurl handle and once
// as coroutines run directly on the platform object of that same server. The first use of
// fixture() opens and starts the server and writes the keys; the first use of data() calls
// fixture() and then adds documents and blobs, so a filtered run still finds what it needs. The
// read benchmarks walk the prepared items with a running index modulo their count. A failed call
// ends its benchmark with an error instead of being timed as work.
constexpr int kKeys = 1000;

// Claims the full count so that libcurl goes on; returning fewer bytes than it was handed would
// end the transfer with a write error.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Fixture {
  std::filesystem::path dir;
  common::async::MultiThreadScheduler* sched = new common::async::MultiThreadScheduler(4);  // lives for the run
  std::optional<dev_server::DevServer> server;

  Fixture() {
    common::log::install_none();
    std::error_code ec;
    // /dev/shm is memory-backed on Linux, which keeps disk speed out of the figures. The
    // error_code overload makes a missing directory select the fallback rather than throw.
    std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
    dir = base / ("dev-server-bench-" + common::random::string_from("abcdefghijklmnopqrstuvwxyz", 10));
    std::filesystem::create_directories(dir);
    dev_server::StartOptions options;
    // Port 0 leaves the choice to the system, so the URLs below are built from server->port() and
    // not from these options.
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
  // A lookup can succeed and still carry no value, so both are checked and a missing key counts as
  // a failure.
  common::async::Task<bool> get_one(int i) {
    auto r = co_await server->platform()->kv_store->get("bench", "key-" + std::to_string(i));
    co_return r.ok() && r->has_value();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // lives for the run
  return *f;
}

// One easy handle serves the whole loop, which lets libcurl reuse the open connection; a handle
// per request would add a TCP connect to each measured GET.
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
    // The comma expression reads the status only after a successful transfer, then compares it. An
    // HTTP error reply still gives CURLE_OK, so without the status check it would pass as a hit.
    if (curl_easy_perform(curl) != CURLE_OK ||
        (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations());
}
// Wall time is needed because the server works on other threads; the CPU time of this thread alone
// would leave that work out and inflate the rate.
BENCHMARK(BM_KvGetThroughServer)->UseRealTime();

// The figure includes handing the coroutine to the scheduler and blocking until it finishes, not
// just the store lookup.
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


// --- documents and objects ---

constexpr int kDocs = 1000;
constexpr std::size_t kBlob = 4096;
constexpr int kBlobs = 100;
constexpr std::size_t kBigPut = 64 * 1024 * 1024;
constexpr std::size_t kPiece = 64 * 1024;

// The member f is initialised before the constructor body runs, so the server is already open when
// fill_store needs its platform.
struct DataFixture {
  Fixture& f = fixture();
  DataFixture() {
    common::async::block_on(f.sched->executor(), fill_store());
  }
  common::async::Task<void> fill_store() {
    const auto& p = f.server->platform();
    // Named arguments, not temporaries: GCC 12 mishandles temporaries inside a co_await.
    for (int i = 0; i < kDocs; ++i) {
      common::Json doc = common::Json::object();
      doc["_id"] = "d" + std::to_string(i);
      doc["n"] = i;
      std::string collection = "bench";
      co_await p->database->insert_one(std::move(collection), std::move(doc));
    }
    for (int i = 0; i < kBlobs; ++i) {
      platform::storage::StorageMetadata meta;
      meta.content_type = "application/octet-stream";
      std::string key = "blob-" + std::to_string(i);
      platform::storage::Bytes bytes(kBlob, 'b');
      co_await p->storage->put(std::move(key), std::move(bytes), std::move(meta));
    }
  }
};

DataFixture& data() {
  static DataFixture* d = new DataFixture();  // lives for the run
  return *d;
}

// Owns the handle and the header list. libcurl keeps only a pointer to the list, so it must live
// until the last transfer is over; the destructor frees both. Copying an object would free them
// twice.
struct Curl {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  Curl() {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  }
  ~Curl() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  bool perform(const std::string& url) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    long status = 0;
    return curl_easy_perform(curl) == CURLE_OK &&
           (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status == 200);
  }
};

void BM_FindOneThroughServer(benchmark::State& state) {
  auto& d = data();
  Curl c;
  c.headers = curl_slist_append(c.headers, "Content-Type: application/json");
  curl_easy_setopt(c.curl, CURLOPT_HTTPHEADER, c.headers);
  const std::string url = "http://127.0.0.1:" + std::to_string(d.f.server->port()) + "/api/db/bench/findOne";
  int i = 0;
  std::string body;
  for (auto _ : state) {
    body = R"({"_id":"d)" + std::to_string(i++ % kDocs) + "\"}";
    // CURLOPT_POSTFIELDS stores the pointer without copying, so body is declared outside the loop
    // and stays unchanged until perform returns. It is set again each time because the assignment
    // may move the buffer. With i = 7 the body is {"_id":"d7"}.
    curl_easy_setopt(c.curl, CURLOPT_POSTFIELDS, body.c_str());
    if (!c.perform(url)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindOneThroughServer)->UseRealTime();

// Taking p by reference holds only because callers block until the coroutine has finished, within
// the same full expression that supplies p.
common::async::Task<bool> find_one(const platform::platform::PlatformServices::Ptr& p, int i) {
  common::Json filter = common::Json::object();
  filter["_id"] = "d" + std::to_string(i);
  std::string collection = "bench";
  auto r = co_await p->database->find_one(std::move(collection), std::move(filter));
  co_return r.ok() && r->has_value();
}

void BM_FindOneInProcess(benchmark::State& state) {
  auto& d = data();
  int i = 0;
  for (auto _ : state) {
    if (!common::async::block_on(d.f.sched->executor(), find_one(d.f.server->platform(), i++ % kDocs))) {
      state.SkipWithError("find failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindOneInProcess)->UseRealTime();

void BM_Get4KiBThroughServer(benchmark::State& state) {
  auto& d = data();
  Curl c;
  const std::string base = "http://127.0.0.1:" + std::to_string(d.f.server->port()) + "/api/storage/blob-";
  int i = 0;
  for (auto _ : state) {
    if (!c.perform(base + std::to_string(i++ % kBlobs))) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Counts payload only, 4096 bytes per request; the HTTP headers are left out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlob));
}
BENCHMARK(BM_Get4KiBThroughServer)->UseRealTime();

common::async::Task<bool> get_blob(const platform::platform::PlatformServices::Ptr& p, int i) {
  std::string key = "blob-" + std::to_string(i);
  auto r = co_await p->storage->get(std::move(key));
  co_return r.ok() && r->data.size() == kBlob;
}

void BM_Get4KiBInProcess(benchmark::State& state) {
  auto& d = data();
  int i = 0;
  for (auto _ : state) {
    if (!common::async::block_on(d.f.sched->executor(), get_blob(d.f.server->platform(), i++ % kBlobs))) {
      state.SkipWithError("get failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlob));
}
BENCHMARK(BM_Get4KiBInProcess)->UseRealTime();

struct PieceSource {
  std::string piece = std::string(kPiece, 'p');
  std::size_t sent = 0;
};

// Hands over the smallest of the room offered, the bytes left and one piece, so kBigPut - sent
// cannot wrap below zero. If libcurl offers 16 KiB, take is 16384 and 4096 calls reach 64 MiB; the
// next call returns 0, which tells libcurl that the body is complete. Copying from the start of
// piece each time is fine as all its bytes are equal.
size_t read_piece(char* buffer, size_t size, size_t n, void* user) {
  auto* s = static_cast<PieceSource*>(user);
  size_t take = std::min({size * n, kBigPut - s->sent, kPiece});
  std::memcpy(buffer, s->piece.data(), take);
  s->sent += take;
  return take;
}

void BM_Put64MiBThroughServer(benchmark::State& state) {
  auto& d = data();
  Curl c;
  c.headers = curl_slist_append(c.headers, "Transfer-Encoding: chunked");
  // An empty value removes the Expect: 100-continue header that libcurl may add to an upload, and
  // with it the wait for an interim reply before the body is sent.
  c.headers = curl_slist_append(c.headers, "Expect:");
  curl_easy_setopt(c.curl, CURLOPT_HTTPHEADER, c.headers);
  curl_easy_setopt(c.curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c.curl, CURLOPT_READFUNCTION, read_piece);
  const std::string url = "http://127.0.0.1:" + std::to_string(d.f.server->port()) + "/api/storage/big.bin";
  for (auto _ : state) {
    // A fresh source per iteration puts sent back to 0; a used one would send an empty body.
    PieceSource source;
    curl_easy_setopt(c.curl, CURLOPT_READDATA, &source);
    if (!c.perform(url)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigPut));
}
BENCHMARK(BM_Put64MiBThroughServer)->UseRealTime()->Unit(benchmark::kMillisecond);

// Builds all 1024 pieces of 64 KiB before the store sees the first one, so allocating and filling
// 64 MiB is part of the measured time.
common::async::Task<bool> put_big(const platform::platform::PlatformServices::Ptr& p) {
  std::deque<platform::storage::StorageResult<platform::storage::Bytes>> pieces;
  for (std::size_t sent = 0; sent < kBigPut; sent += kPiece) pieces.emplace_back(platform::storage::Bytes(kPiece, 'p'));
  platform::storage::StorageMetadata meta;
  meta.content_type = "application/octet-stream";
  std::string key = "big-in-process.bin";
  platform::storage::ChunkStreamPtr chunks = std::make_unique<platform::storage::VectorChunkStream>(std::move(pieces));
  auto r = co_await p->storage->put_stream(std::move(key), std::move(chunks), std::move(meta));
  co_return r.ok();
}

void BM_Put64MiBInProcess(benchmark::State& state) {
  auto& d = data();
  for (auto _ : state) {
    if (!common::async::block_on(d.f.sched->executor(), put_big(d.f.server->platform()))) {
      state.SkipWithError("put failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigPut));
}
BENCHMARK(BM_Put64MiBInProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// libcurl's global setup runs here, before the first benchmark builds a fixture and starts the
// scheduler's threads.
int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
