#include "runtime/isolate/snapshot.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "common/async/blocking_pool.hpp"
#include "common/log.hpp"
#include "embedded_js.hpp"
#include "runtime/ops/external_references.hpp"
#include "runtime/ops/platform/extension.hpp"
#include "runtime/ops/web_apis/extension.hpp"

namespace runtime::snapshot {

namespace {

auto logger() { return common::log::get("runtime::snapshot"); }

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const std::uint32_t min = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Holds the scripts of a snapshot build to the limits of a request. A watchdog thread stops them
// once the time limit has passed and, every few milliseconds, asks the isolate (through an
// interrupt, served between two steps of the script) how much memory it holds, stopping them
// past the memory limit. A stopped script fails as terminated; stopped_by() names the limit.
class BuildLimits {
 public:
  BuildLimits(host::JsRuntime& rt, const SnapshotConfig& config)
      : state_(std::make_shared<State>()) {
    state_->isolate = rt.isolate();
    state_->handle = rt.isolate_handle();
    state_->memory_limit_bytes = config.memory_limit_mb << 20;
    time_limit_ms_ = config.time_limit_ms;
    memory_limit_mb_ = config.memory_limit_mb;
    if (config.time_limit_ms == 0 && config.memory_limit_mb == 0) return;
    const auto deadline = config.time_limit_ms == 0
                              ? std::chrono::steady_clock::time_point::max()
                              : std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(config.time_limit_ms);
    watchdog_ = std::thread([this, deadline] { watch(deadline); });
  }
  ~BuildLimits() { finish(); }

  // Ends the watch (the watchdog joined): no stop comes after this.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
  }
  BuildLimits(const BuildLimits&) = delete;
  BuildLimits& operator=(const BuildLimits&) = delete;

  // The limit that stopped the scripts, as the error text names it; empty when none did.
  std::string stopped_by() const {
    if (state_->memory_hit.load())
      return "memory limit of " + std::to_string(memory_limit_mb_) + " MB exceeded";
    if (time_hit_.load()) return "time limit of " + std::to_string(time_limit_ms_) + " ms exceeded";
    return {};
  }

 private:
  struct State {
    v8::Isolate* isolate = nullptr;
    host::IsolateHandle handle;
    std::uint64_t memory_limit_bytes = 0;
    std::atomic<bool> memory_hit{false};
    std::atomic<bool> interrupt_pending{false};
  };

  // On the isolate's thread, between two steps of its script.
  static void check_memory(v8::Isolate* isolate, void* data) {
    std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State>*>(data));
    State& state = **held;
    state.interrupt_pending = false;
    v8::HeapStatistics stats;
    isolate->GetHeapStatistics(&stats);
    const std::uint64_t used = static_cast<std::uint64_t>(stats.used_heap_size()) +
                               static_cast<std::uint64_t>(stats.external_memory());
    if (used <= state.memory_limit_bytes) return;
    state.memory_hit = true;
    state.handle.terminate();
  }

  void watch(std::chrono::steady_clock::time_point deadline) {
    constexpr auto k_check_interval = std::chrono::milliseconds(5);
    std::unique_lock lock(mutex_);
    while (!done_) {
      if (std::chrono::steady_clock::now() >= deadline) {
        time_hit_ = true;
        state_->handle.terminate();
        return;
      }
      // At most one interrupt waits at a time; its data keeps the state alive, so one that is
      // never served (the build ended first) only costs that small allocation.
      if (state_->memory_limit_bytes != 0 && !state_->interrupt_pending.exchange(true))
        state_->isolate->RequestInterrupt(&BuildLimits::check_memory,
                                          new std::shared_ptr<State>(state_));
      wake_.wait_for(lock, k_check_interval, [this] { return done_; });
    }
  }

  std::shared_ptr<State> state_;
  std::uint64_t time_limit_ms_ = 0;
  std::uint64_t memory_limit_mb_ = 0;
  std::atomic<bool> time_hit_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread watchdog_;
};

// The text after a step's "Failed to ..." prefix: the limit that stopped the scripts, else the
// step's own report.
std::string failure_text(const BuildLimits& limits, const std::string& report) {
  std::string limit = limits.stopped_by();
  return limit.empty() ? report : limit;
}

}  // namespace

std::string SnapshotConfig::debug() const {
  return std::string("SnapshotConfig { include_web_apis: ") + (include_web_apis ? "true" : "false") +
         ", include_platform_apis: " + (include_platform_apis ? "true" : "false") +
         ", compression_level: " + std::to_string(compression_level) + " }";
}

std::string wrap_snapshot_bundle(std::string_view code) {
  if (code.find("handleRequest") == std::string_view::npos) return std::string(code);
  std::string out = "(function() {\n    ";
  out += code;
  out +=
      "\n    if (typeof handleRequest !== 'function') {"
      "\n      throw new Error('Bundle must export a handleRequest function');"
      "\n    }"
      "\n    globalThis.__handleRequest = handleRequest;"
      "\n    })();";
  return out;
}

common::Result<SnapshotBytes, common::ErrorValue> create_snapshot(std::string_view code,
                                                                 const SnapshotConfig& config) {
  logger()->info("Creating V8 snapshot with config: {}", config.debug());
  host::RuntimeOptions options;
  if (config.include_web_apis) {
    logger()->debug("Including Web APIs in snapshot");
    options.extensions.push_back(ops::web_apis::brisendal_web_apis::ext());
  }
  if (config.include_platform_apis)
    logger()->debug("Note: Platform APIs are added at runtime, not in snapshot");
  options.will_snapshot = true;
  options.external_references = ops::external_references();
  auto created = host::JsRuntime::create(std::move(options));
  if (!created.ok())
    return common::Err(common::ErrorValue("Failed to create snapshot runtime: " +
                                          created.error().message));
  auto rt = std::move(created).value();
  {
    // Ends (its watchdog joined) before the heap is written or the isolate dropped.
    BuildLimits limits(*rt, config);
    if (config.include_web_apis) {
      auto source = js::find_script("web_apis_init.js");
      if (source) {
        auto r = rt->execute_script_compiled_ahead("web_apis_init.js", *source);
        if (!r.ok())
          return common::Err(common::ErrorValue("Failed to initialize Web APIs: " +
                                                failure_text(limits, r.error().message)));
      }
    }
    // Both scripts are compiled whole before they run: the snapshot keeps every function's code,
    // so no request compiles the handler's functions (or the web APIs') on its first call.
    auto r = rt->execute_script_compiled_ahead("user_bundle.js", wrap_snapshot_bundle(code));
    if (!r.ok())
      return common::Err(common::ErrorValue("Failed to execute user code: " +
                                            failure_text(limits, r.error().message)));
    // Promise jobs of the scripts settle before the heap is written.
    if (auto loop = rt->run_event_loop(); !loop.ok())
      return common::Err(common::ErrorValue("Failed to execute user code: " +
                                            failure_text(limits, loop.error().message)));
    // A stop that came after the last script step still fails the build: the heap may be cut
    // short anywhere.
    limits.finish();
    if (std::string limit = limits.stopped_by(); !limit.empty())
      return common::Err(common::ErrorValue("Failed to execute user code: " + limit));
  }
  auto taken = host::JsRuntime::take_snapshot(std::move(rt));
  if (!taken.ok())
    return common::Err(common::ErrorValue("Failed to create snapshot: " + taken.error().message));
  SnapshotBytes bytes = std::move(taken).value();
  logger()->info("V8 snapshot created, size: {} bytes", bytes.size());
  return bytes;
}

common::Result<std::unique_ptr<host::JsRuntime>, common::ErrorValue> create_runtime_from_snapshot(
    host::SnapshotBlob snapshot, bool include_platform, std::size_t heap_limit_bytes) {
  logger()->debug("Creating runtime from V8 snapshot (web-only snapshot, platform opt-in)");
  if (!snapshot) return common::Err(common::ErrorValue("no snapshot bytes"));
  host::RuntimeOptions options;
  options.extensions.push_back(ops::web_apis::brisendal_web_apis::ext());
  if (include_platform) options.extensions.push_back(ops::platform::brisendal_platform::init());
  options.startup_snapshot = std::move(snapshot);
  options.external_references = ops::external_references();
  options.heap_limit_bytes = heap_limit_bytes;
  auto created = host::JsRuntime::create(std::move(options));
  if (!created.ok()) return common::Err(common::ErrorValue(created.error().message));
  logger()->debug("Runtime created from V8 snapshot successfully");
  return std::move(created).value();
}

namespace {

common::Result<std::string, common::ErrorValue> read_bundle_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return common::Err(
        common::ErrorValue("Failed to read bundle file: " + std::string(std::strerror(errno))));
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return common::Err(common::ErrorValue("Failed to read bundle file: read error"));
  if (!valid_utf8(s))
    return common::Err(
        common::ErrorValue("Failed to read bundle file: stream did not contain valid UTF-8"));
  return s;
}

// Written beside the target and renamed over it, so a failure leaves no partial file.
common::Result<void, common::ErrorValue> write_snapshot_file(const std::string& path,
                                                             const SnapshotBytes& bytes) {
  const std::string tmp = path + ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  if (!out)
    return common::Err(
        common::ErrorValue("Failed to write snapshot file: " + std::string(std::strerror(errno))));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  std::error_code ec;
  if (!out) {
    std::filesystem::remove(tmp, ec);
    return common::Err(common::ErrorValue("Failed to write snapshot file: write error"));
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignore;
    std::filesystem::remove(tmp, ignore);
    return common::Err(common::ErrorValue("Failed to write snapshot file: " + ec.message()));
  }
  return {};
}

}  // namespace

common::async::Task<common::Result<SnapshotBytes, common::ErrorValue>> create_snapshot_from_file(
    std::filesystem::path path, SnapshotConfig config) {
  const std::string file = path.string();
  logger()->info("Creating V8 snapshot from file: {}", file);
  auto read = [file] { return read_bundle_text(file); };
  auto text = co_await common::async::spawn_blocking(std::move(read));
  if (!text.ok()) co_return common::Err(std::move(text).error());
  co_return create_snapshot(text.value(), config);
}

common::async::Task<common::Result<void, common::ErrorValue>> save_snapshot(
    SnapshotBytes snapshot, std::filesystem::path path) {
  const std::string file = path.string();
  logger()->info("Saving V8 snapshot to: {}", file);
  const std::size_t size = snapshot.size();
  auto bytes = std::make_shared<const SnapshotBytes>(std::move(snapshot));
  auto write = [file, bytes] { return write_snapshot_file(file, *bytes); };
  auto written = co_await common::async::spawn_blocking(std::move(write));
  if (!written.ok()) co_return common::Err(std::move(written).error());
  logger()->info("V8 snapshot saved successfully, size: {} bytes", size);
  co_return common::Result<void, common::ErrorValue>();
}

}  // namespace runtime::snapshot
