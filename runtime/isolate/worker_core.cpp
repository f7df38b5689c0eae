#include "runtime/isolate/worker_core.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <deque>
#include <mutex>
#include <map>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "embedded_js.hpp"
#include "runtime/isolate/bundle_facts.hpp"
#include "runtime/isolate/request_log.hpp"
#include "runtime/host/convert.hpp"
#include "runtime/ops/external_references.hpp"
#include "runtime/ops/platform/extension.hpp"
#include "runtime/ops/platform/waiting_calls.hpp"
#include "runtime/ops/web_apis/extension.hpp"
#include "runtime/ops/web_apis/fetch.hpp"
#include "runtime/host/code_cache.hpp"
#include "runtime/ops/web_apis/stream_registry.hpp"
#include "runtime/ops/web_apis/url_percent.hpp"

namespace runtime::worker_core {

namespace {

using types::RuntimeError;

// drive_once with only body writes left waiting for the reader: how long the reader may make no
// room before the drive returns, how often that is checked, and the most one drive keeps going.
constexpr auto k_reader_grace = std::chrono::milliseconds(1);
constexpr auto k_reader_poll = std::chrono::microseconds(100);
constexpr auto k_drive_budget = std::chrono::milliseconds(20);

auto logger() { return common::log::get("runtime::worker_core"); }

constexpr std::string_view k_bundle_head =
    "\n            (function() {\n                // Bundle code\n                ";

std::string_view script(std::string_view name) {
  auto s = js::find_script(name);
  return s ? *s : std::string_view();
}

// The text in the form V8 keeps it, to be shared by every isolate: ASCII as it stands, anything
// else as UTF-16. Empty when the text is too long or cannot be converted.
host::SharedScriptText shared_text(std::string text, bool ascii) {
  host::SharedScriptText out;
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return out;
  if (ascii) {
    out.latin1 = std::make_shared<const std::string>(std::move(text));
    return out;
  }
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  if (u.isBogus()) return out;
  out.utf16 = std::make_shared<const std::u16string>(u.getBuffer(),
                                                     static_cast<std::size_t>(u.length()));
  return out;
}

// One of the runtime's own scripts: its code-cache key (its name and the hash of its text) and its
// text, worked out once per process.
struct RuntimeScript {
  std::string cache_key;
  host::SharedScriptText text;
};

const RuntimeScript* runtime_script(std::string_view name) {
  static const auto* scripts = [] {
    auto* m = new std::map<std::string, RuntimeScript, std::less<>>();
    for (std::string_view n :
         {"web_apis_init.js", "platform_init.js", "setup_stream_request.js", "setup_request.js"}) {
      const std::string_view text = script(n);
      const bool ascii = ops::web_apis::url_percent::is_ascii(text);
      m->emplace(std::string(n),
                 RuntimeScript{"runtime:" + std::string(n) + ":" + host::code_cache::key_of(text),
                               shared_text(std::string(text), ascii)});
    }
    return m;
  }();
  auto it = scripts->find(name);
  return it == scripts->end() ? nullptr : &it->second;
}

// A script stopped by the heap limit or by the time guard (not by an exception of its own).
bool is_limit_stop(const host::HostError& e) {
  return e.kind == host::HostErrorKind::HeapLimit || e.kind == host::HostErrorKind::Terminated;
}

// True when the global object has an own data property `name` holding a string. Read through
// its descriptor, so a getter the tenant put there never runs inside the host's check.
bool own_string_property(v8::Isolate* isolate, v8::Local<v8::Context> ctx, std::string_view name) {
  v8::Local<v8::String> key;
  if (!host::convert::to_v8_string(isolate, name).ToLocal(&key)) return false;
  v8::Local<v8::Value> descriptor;
  if (!ctx->Global()->GetOwnPropertyDescriptor(ctx, key).ToLocal(&descriptor) ||
      !descriptor->IsObject())
    return false;
  auto fields = descriptor.As<v8::Object>();
  v8::Local<v8::String> value_key = v8::String::NewFromUtf8Literal(isolate, "value");
  // An accessor's descriptor has no own "value": nothing further is read from it.
  if (!fields->HasOwnProperty(ctx, value_key).FromMaybe(false)) return false;
  v8::Local<v8::Value> value;
  return fields->Get(ctx, value_key).ToLocal(&value) && value->IsString();
}

}  // namespace

std::string wrap_bundle(std::string_view code) {
  std::string out(k_bundle_head);
  out += code;
  out += script("bundle_tail.js");
  return out;
}

std::string bundle_locations(std::string_view report, std::string_view file_name, std::size_t bundle_lines) {
  constexpr std::string_view k_name = "bundle.js:";
  // The wrapping puts the bundle's first line after the head's line breaks, indented.
  const auto head_lines = static_cast<long>(std::count(k_bundle_head.begin(), k_bundle_head.end(), '\n'));
  const auto head_indent = static_cast<long>(k_bundle_head.size() - k_bundle_head.rfind('\n') - 1);
  auto number_at = [&](std::size_t& at, long& out) {
    const std::size_t from = at;
    out = 0;
    while (at < report.size() && report[at] >= '0' && report[at] <= '9' && at - from < 9)
      out = out * 10 + (report[at++] - '0');
    return at > from;
  };
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = report.find(k_name); at != std::string_view::npos; at = report.find(k_name, at)) {
    std::size_t cursor = at + k_name.size();
    long line = 0, column = 0;
    const bool located = number_at(cursor, line) && cursor < report.size() && report[cursor] == ':' &&
                         number_at(++cursor, column);
    if (!located) {
      at += k_name.size();
      continue;
    }
    line -= head_lines;
    const bool in_bundle = line >= 1 && (bundle_lines == 0 || static_cast<std::size_t>(line) <= bundle_lines);
    const std::size_t line_start = report.rfind('\n', at);
    const std::size_t frame_start = line_start == std::string_view::npos ? 0 : line_start;
    if (!in_bundle && report.substr(frame_start, at - frame_start).find("at ") != std::string_view::npos) {
      // A frame of the wrapping: dropped with its line.
      const std::size_t line_end = report.find('\n', cursor);
      out.append(report.substr(done, frame_start - std::min(frame_start, done)));
      done = at = line_end == std::string_view::npos ? report.size() : line_end;
      if (at >= report.size()) break;
      continue;
    }
    if (!in_bundle) {
      at = cursor;
      continue;
    }
    if (line == 1) column = std::max(1L, column - head_indent);
    out.append(report.substr(done, at - done));
    out.append(file_name).append(":").append(std::to_string(line)).append(":").append(std::to_string(column));
    done = at = cursor;
  }
  if (done < report.size()) out.append(report.substr(done));
  return out;
}

namespace {

// The wrapped text of recently loaded bundles by content hash, in the form V8 keeps it: every
// isolate refers to one copy instead of copying and decoding its own.
host::SharedScriptText shared_wrapped_bundle(const std::string& hash, std::string_view code,
                                             bool ascii) {
  constexpr std::size_t k_max_entries = 8;
  using Entry = std::pair<std::string, host::SharedScriptText>;
  static std::mutex mutex;
  static auto* memo = new std::deque<Entry>();  // never destroyed: workers may outlive exit
  {
    std::lock_guard lock(mutex);
    for (const Entry& e : *memo)
      if (e.first == hash) return e.second;
  }
  host::SharedScriptText text = shared_text(wrap_bundle(code), ascii);
  if (!text.latin1 && !text.utf16) return text;
  std::lock_guard lock(mutex);
  memo->emplace_front(hash, text);
  if (memo->size() > k_max_entries) memo->pop_back();
  return text;
}

}  // namespace

common::Result<std::unique_ptr<WorkerCore>, RuntimeError> WorkerCore::build(
    std::string tenant_id, platform_services::PlatformServicesPtr services,
    std::optional<tenant_policy::TenantPolicy> policy, host::SnapshotBlob snapshot,
    boost::asio::io_context* io) {
  std::unique_ptr<WorkerCore> w(new WorkerCore());
  w->tenant_id_ = std::move(tenant_id);
  host::RuntimeOptions options;
  options.extensions.push_back(ops::web_apis::brisendal_web_apis::ext());
  if (!snapshot || services) options.extensions.push_back(ops::platform::brisendal_platform::init());
  options.external_references = ops::external_references();
  options.startup_snapshot = std::move(snapshot);
  options.io = io;
  // The tenant's memory limit bounds its heap and, separately, its ArrayBuffer backing stores.
  const std::size_t heap_limit = policy ? memory::isolate_heap_limit_bytes(policy->memory) : 0;
  options.heap_limit_bytes = heap_limit;
  options.array_buffer_budget_bytes = heap_limit;
  auto created = host::JsRuntime::create(std::move(options));
  if (!created.ok())
    return common::Err(RuntimeError::worker_creation(common::ErrorValue(created.error().message)));
  w->runtime_ = std::move(created).value();
  if (services) {
    host::OpState& state = w->runtime_->op_state();
    state.put<platform_services::PlatformServicesPtr>(services);
    state.put(platform_services::TenantId{w->tenant_id_});
    state.put(platform_services::TenantEnv{services->get_environment_variables(w->tenant_id_)});
    w->platform_services_ = std::move(services);
  }
  if (policy) {
    // A response body never takes more than the tenant's memory.
    ops::web_apis::FetchSettings fetch;
    if (heap_limit != 0)
      fetch.max_body_bytes = std::min<std::uint64_t>(fetch.max_body_bytes, heap_limit);
    w->runtime_->op_state().put(fetch);
    // What the request's unsettled platform calls hold on the host side counts against the same
    // memory limit as its heap.
    if (heap_limit != 0) w->runtime_->op_state().put(ops::platform::WaitingCallLimit{heap_limit});
    w->memory_manager_.emplace(w->tenant_id_, policy->memory,
                               memory::isolate_usage_source(*w->runtime_));
    w->termination_manager_.emplace(policy->tenant_id, policy->termination);
    w->termination_manager_->attach(termination::isolate_stopper(*w->runtime_));
  }
  w->created_at_ = Clock::now();
  w->last_activity_ = Clock::now();
  return w;
}

common::Result<void, RuntimeError> WorkerCore::init_scripts() {
  if (auto r = run_runtime_script("web_apis_init.js"); !r.ok())
    return common::Err(RuntimeError::worker_creation(common::ErrorValue(r.error().message)));
  if (platform_services_) {
    if (auto r = run_runtime_script("platform_init.js"); !r.ok())
      return common::Err(RuntimeError::worker_creation(common::ErrorValue(r.error().message)));
  }
  return {};
}

common::Result<void, host::HostError> WorkerCore::run_runtime_script(
    std::string_view name, v8::Global<v8::Value>* completion) {
  const RuntimeScript* known = runtime_script(name);
  const host::code_cache::Data cache = known ? host::code_cache::find(known->cache_key) : nullptr;
  auto r = known && (known->text.latin1 || known->text.utf16)
               ? runtime_->execute_shared_script_cached(name, known->text, cache.get(), completion)
               : runtime_->execute_script_cached(name, script(name), cache.get(), completion);
  if (!r.ok()) return common::Err(std::move(r).error());
  if (!r.value() && known) uncached_scripts_.push_back(name);
  return {};
}

common::Result<std::unique_ptr<WorkerCore>, RuntimeError> WorkerCore::new_with_policy(
    std::string tenant_id, tenant_policy::TenantPolicy policy, boost::asio::io_context* io) {
  logger()->debug("Creating new WorkerCore with policy for tenant: {}", tenant_id);
  auto w = build(std::move(tenant_id), nullptr, std::move(policy), nullptr, io);
  if (!w.ok()) return w;
  if (auto r = w.value()->init_scripts(); !r.ok()) return common::Err(std::move(r).error());
  return w;
}

common::Result<std::unique_ptr<WorkerCore>, RuntimeError> WorkerCore::new_with_services_and_policy(
    std::string tenant_id, platform_services::PlatformServicesPtr services,
    tenant_policy::TenantPolicy policy, boost::asio::io_context* io) {
  logger()->debug("Creating new WorkerCore with services and policy for tenant: {}", tenant_id);
  auto w = build(std::move(tenant_id), std::move(services), std::move(policy), nullptr, io);
  if (!w.ok()) return w;
  if (auto r = w.value()->init_scripts(); !r.ok()) return common::Err(std::move(r).error());
  return w;
}

common::Result<std::unique_ptr<WorkerCore>, RuntimeError> WorkerCore::new_from_snapshot(
    std::string tenant_id, host::SnapshotBlob snapshot,
    platform_services::PlatformServicesPtr services,
    std::optional<tenant_policy::TenantPolicy> policy, boost::asio::io_context* io) {
  logger()->debug("Creating new WorkerCore from snapshot for tenant: {}", tenant_id);
  if (!snapshot)
    return common::Err(RuntimeError::worker_creation(common::ErrorValue("no snapshot bytes")));
  auto w = build(std::move(tenant_id), std::move(services), std::move(policy), std::move(snapshot),
                 io);
  if (!w.ok()) return w;
  WorkerCore& core = *w.value();
  if (core.platform_services_) {
    if (auto r = core.run_runtime_script("platform_init.js"); !r.ok())
      return common::Err(RuntimeError::worker_creation(common::ErrorValue(r.error().message)));
  }
  core.bundle_loaded_ = true;
  logger()->info("Worker created from V8 snapshot for tenant: {}", core.tenant_id_);
  return w;
}

WorkerCore::~WorkerCore() {
  if (memory_manager_)
    logger()->warn("WorkerCore for tenant {} dropped without calling shutdown().", tenant_id_);
  if (runtime_) {
    v8::Isolate::Scope scope(runtime_->isolate());
    driver_.Reset();
    buffered_driver_.Reset();
  }
}

void WorkerCore::set_bundle_root(std::filesystem::path root) {
  runtime_->op_state().put(root);
  bundle_root_ = std::move(root);
}

common::async::Task<common::Result<void, RuntimeError>> WorkerCore::load_bundle(std::string code) {
  logger()->debug("Loading bundle for tenant: {}", tenant_id_);
  const auto facts = bundle_facts::of(code);
  if (!facts->names_handler) co_return common::Err(RuntimeError::invalid_bundle());
  // The bundle is compiled once per content: later isolates load the code cache the first one
  // left at its shutdown. The wrapping is fixed, so the bundle's own hash names the cache.
  code_cache_key_ = "bundle:" + facts->sha256_hex;
  const host::code_cache::Data cache = host::code_cache::find(code_cache_key_);
  // The bundle's top level is tenant code: it runs under the same time limit as a request (the
  // heap limit holds from the isolate's creation).
  if (termination_manager_) termination_manager_->start_monitoring();
  // One shared copy of the wrapped text serves every isolate.
  host::SharedScriptText shared;
  if (facts->valid_utf8) shared = shared_wrapped_bundle(facts->sha256_hex, code, facts->ascii);
  common::Result<bool, host::HostError> r = false;
  if (shared.latin1 || shared.utf16)
    r = runtime_->execute_shared_script_cached("bundle.js", std::move(shared), cache.get());
  else
    r = runtime_->execute_script_cached("bundle.js", wrap_bundle(code), cache.get());
  if (termination_manager_) termination_manager_->end_monitoring();
  if (r.ok() && r.value()) {
    host::code_cache::count_hit();
    loaded_cache_ = cache;
  }
  if (!r.ok()) {
    code_cache_key_.clear();
    if (is_limit_stop(r.error())) co_return common::Err(loop_error(r.error()));
    if (r.error().message.find("Bundle must export a handleRequest function") != std::string::npos)
      co_return common::Err(RuntimeError::invalid_bundle());
    co_return common::Err(
        RuntimeError::bundle_loading("bundle.js", common::ErrorValue(r.error().message)));
  }
  bundle_loaded_ = true;
  last_activity_ = Clock::now();
  logger()->info("Bundle loaded successfully for tenant: {}", tenant_id_);
  co_return common::Result<void, RuntimeError>();
}

common::Result<void, RuntimeError> WorkerCore::check_limits() {
  if (termination_manager_) {
    if (auto r = termination_manager_->check_should_terminate(); !r.ok()) {
      (void)termination_manager_->terminate_isolate();
      return common::Err(std::move(r).error());
    }
  }
  if (memory_manager_) {
    if (auto r = memory_manager_->check_memory_limit(); !r.ok())
      return common::Err(RuntimeError::resource_limit(r.error().to_string()));
    if (memory_manager_->is_oom_triggered())
      return common::Err(RuntimeError::resource_limit("Memory limit exceeded - OOM triggered"));
  }
  return {};
}

RuntimeError WorkerCore::loop_error(const host::HostError& e) {
  if (e.kind == host::HostErrorKind::HeapLimit) {
    if (memory_manager_) memory_manager_->trigger_oom();
    return RuntimeError::resource_limit("Memory limit exceeded - OOM triggered");
  }
  if (termination_manager_ && termination_manager_->is_terminated())
    return RuntimeError::timeout(termination_manager_->execution_time_ms());
  // An exception nothing in the request's code caught (a rejected promise without a handler,
  // a timer's callback that threw): logged with the request it belongs to, and carried on only
  // as its bounded first line.
  request_log::failure(runtime_->op_state().try_borrow<request_log::RequestLabel>(),
                       "Unhandled error", request_log::one_line_report(e.message));
  const std::string_view first(e.message.data(), std::min(e.message.find('\n'), e.message.size()));
  return RuntimeError::request_execution(
      "Event loop failed: " + request_log::bounded(first, request_log::k_max_message_bytes));
}

void WorkerCore::label_request(const types::HttpRequest& request) {
  runtime_->op_state().put(
      request_log::RequestLabel{request.method, request_log::path_of_url(request.url), request.request_id});
}

bool WorkerCore::compile_driver(std::string_view name, v8::Global<v8::Function>& slot,
                                std::string& error) {
  if (!slot.IsEmpty()) return true;
  v8::Global<v8::Value> compiled;
  if (auto r = run_runtime_script(name, &compiled); !r.ok()) {
    error = r.error().message;
    return false;
  }
  v8::Isolate* isolate = runtime_->isolate();
  v8::Isolate::Scope scope(isolate);
  v8::HandleScope hs(isolate);
  v8::Local<v8::Value> fn = compiled.Get(isolate);
  if (!fn->IsFunction()) {
    error = "driver is not a function";
    return false;
  }
  slot.Reset(isolate, fn.As<v8::Function>());
  return true;
}

common::Result<void, host::HostError> WorkerCore::start_driver(
    v8::Global<v8::Function>& driver, const std::string& json,
    std::optional<std::uint64_t> stream_id, std::optional<types::Bytes> raw_body) {
  return runtime_->with_context([&](v8::Isolate* isolate, v8::Local<v8::Context> ctx) {
    // A handler that never settles must not return the previous request's response.
    if (ctx->Global()
            ->Set(ctx, v8::String::NewFromUtf8Literal(isolate, "__lastResponse"),
                  v8::Undefined(isolate))
            .IsNothing())
      return false;
    v8::Local<v8::String> text;
    if (!host::convert::to_v8_string(isolate, json).ToLocal(&text)) return false;
    v8::Local<v8::Value> args[3] = {text, v8::Undefined(isolate), v8::Undefined(isolate)};
    if (stream_id) args[1] = v8::Number::New(isolate, static_cast<double>(*stream_id));
    if (raw_body) {
      // The ArrayBuffer owns the vector from here on; V8 may free it on any thread.
      auto* owned = new types::Bytes(std::move(*raw_body));
      std::unique_ptr<v8::BackingStore> store = v8::ArrayBuffer::NewBackingStore(
          owned->data(), owned->size(),
          [](void*, std::size_t, void* holder) { delete static_cast<types::Bytes*>(holder); }, owned);
      args[2] = v8::ArrayBuffer::New(isolate, std::shared_ptr<v8::BackingStore>(std::move(store)));
    }
    v8::Local<v8::Value> result;
    return driver.Get(isolate)->Call(ctx, v8::Undefined(isolate), 3, args).ToLocal(&result);
  });
}

namespace {

// Status of a response object: an integer 100-599 as is; any other number 500 (it cannot go
// out on the wire); absent or not a number 200.
std::uint16_t status_of(const common::Json& response) {
  if (!response.is_object()) return 200;
  auto it = response.find("status");
  if (it == response.end() || !it->is_number()) return 200;
  const bool integral = it->is_number_integer() || it->is_number_unsigned();
  const double d = it->get<double>();
  return integral && d >= 100 && d <= 599 ? static_cast<std::uint16_t>(d) : 500;
}

// Headers of a response object: [name, value] pairs (repeated names kept) or an object; values
// that are not strings are skipped.
types::HeaderList headers_of(const common::Json& response) {
  types::HeaderList out;
  if (!response.is_object()) return out;
  auto it = response.find("headers");
  if (it == response.end()) return out;
  const common::Json& h = *it;
  if (h.is_array()) {
    for (const auto& pair : h)
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
        out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  } else if (h.is_object()) {
    for (const auto& [name, value] : h.items())
      if (value.is_string()) out.emplace_back(name, value.get<std::string>());
  }
  return out;
}

// Body of a buffered response object: a string as its bytes, an object or array as its compact
// JSON; anything else is no body.
std::optional<types::Bytes> body_of(const common::Json& response) {
  if (!response.is_object()) return std::nullopt;
  auto it = response.find("body");
  if (it == response.end()) return std::nullopt;
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    return types::Bytes(s.begin(), s.end());
  }
  if (it->is_object() || it->is_array()) {
    const std::string s = common::json_dump(*it);
    return types::Bytes(s.begin(), s.end());
  }
  return std::nullopt;
}

}  // namespace

common::Result<std::string, RuntimeError> WorkerCore::read_last_response(
    std::string_view reader, std::string_view get_prefix, std::string_view type_prefix) {
  auto value = runtime_->execute_script_value(reader, script(reader));
  if (!value.ok())
    return common::Err(RuntimeError::request_execution(std::string(get_prefix) +
                                                       value.error().message));
  v8::Isolate* isolate = runtime_->isolate();
  v8::Isolate::Scope scope(isolate);
  v8::HandleScope hs(isolate);
  v8::Local<v8::Value> v = value.value().Get(isolate);
  if (!v->IsString())
    return common::Err(RuntimeError::request_execution(
        std::string(type_prefix) + "expected string, got " + host::convert::type_name(v)));
  return host::convert::utf8(isolate, v.As<v8::String>());
}

common::async::Task<common::Result<types::StreamingHttpResponse, RuntimeError>>
WorkerCore::execute_request_streaming(types::HttpRequest request) {
  using Out = common::Result<types::StreamingHttpResponse, RuntimeError>;
  if (!bundle_loaded_) co_return common::Err(RuntimeError::invalid_bundle());
  last_activity_ = Clock::now();
  ++request_count_;
  if (memory_manager_) memory_manager_->start_monitoring(runtime_->executor());
  if (termination_manager_) termination_manager_->start_monitoring();

  served_route_ = request.method + " " + request_log::path_of_url(request.url);
  label_request(request);
  // The raw body goes to the driver as its own buffer, not as JSON.
  std::optional<types::Bytes> raw_body = std::exchange(request.raw_body, std::nullopt);
  const std::string json = request.to_json();
  ops::web_apis::StreamHandle stream = ops::web_apis::open_stream_in_state(runtime_->op_state());
  auto registry = ops::web_apis::ensure_registry(runtime_->op_state());
  const std::uint64_t stream_id = stream.id;
  auto fail = [&](RuntimeError e) -> Out {
    registry->close(static_cast<std::int64_t>(stream_id));
    return common::Err(std::move(e));
  };

  // The driver is compiled once; the request travels as values, never as source text.
  std::string compile_error;
  if (!compile_driver("setup_stream_request.js", driver_, compile_error))
    co_return fail(
        RuntimeError::request_execution("Failed to setup streaming request: " + compile_error));
  if (auto started = start_driver(driver_, json, stream_id, std::move(raw_body)); !started.ok()) {
    // A handler stopped at a limit before its first await fails as that limit.
    if (is_limit_stop(started.error())) co_return fail(loop_error(started.error()));
    co_return fail(RuntimeError::request_execution("Failed to setup streaming request: " +
                                                   started.error().message));
  }
  logger()->debug("setup_stream_request.js executed and dropped global");

  // Run until the head is known or nothing is left to do, so an endless body still streams.
  bool head_ready = false;
  auto has_head = [&] {
    (void)runtime_->with_context([&](v8::Isolate* isolate, v8::Local<v8::Context> ctx) {
      head_ready = own_string_property(isolate, ctx, "__lastResponse");
      return true;
    });
    return head_ready;
  };
  logger()->debug("about to run_event_loop for streaming head");
  auto loop = co_await runtime_->run_event_loop_until_async(has_head);
  logger()->debug("run_event_loop returned for streaming head");
  if (auto limits = check_limits(); !limits.ok()) co_return fail(std::move(limits).error());
  if (!loop.ok()) co_return fail(loop_error(loop.error()));
  if (termination_manager_ && termination_manager_->is_terminated())
    co_return fail(RuntimeError::timeout(termination_manager_->execution_time_ms()));

  logger()->debug("about to read __lastResponse for streaming");
  auto text = read_last_response("get_stream_response.js", "Failed to get streaming response: ",
                                 "Failed to deserialize streaming response: ");
  if (!text.ok()) co_return fail(std::move(text).error());
  logger()->debug("retrieved __lastResponse for streaming");
  auto parsed = common::parse_json(text.value());
  if (!parsed.ok())
    co_return fail(RuntimeError::request_execution("Failed to parse streaming response JSON: " +
                                                   parsed.error().to_string()));
  types::StreamingHttpResponse out;
  out.status = status_of(parsed.value());
  out.headers = headers_of(parsed.value());
  out.body = std::move(stream.receiver);
  out.closed = std::move(stream.closed);
  registry->attach_body(static_cast<std::int64_t>(stream_id), out.body.status());
  co_return out;
}

common::async::Task<common::Result<types::HttpResponse, RuntimeError>> WorkerCore::execute_request(
    types::HttpRequest request) {
  if (!bundle_loaded_) co_return common::Err(RuntimeError::invalid_bundle());
  logger()->debug("Executing request for tenant: {}", tenant_id_);
  last_activity_ = Clock::now();
  ++request_count_;
  if (memory_manager_) memory_manager_->start_monitoring(runtime_->executor());
  if (termination_manager_) termination_manager_->start_monitoring();

  served_route_ = request.method + " " + request_log::path_of_url(request.url);
  label_request(request);
  std::optional<types::Bytes> raw_body = std::exchange(request.raw_body, std::nullopt);
  const std::string json = request.to_json();
  logger()->debug("About to execute setup_request.js");
  std::string setup_error;
  if (compile_driver("setup_request.js", buffered_driver_, setup_error)) {
    if (auto started = start_driver(buffered_driver_, json, std::nullopt, std::move(raw_body)); !started.ok()) {
      if (is_limit_stop(started.error())) co_return common::Err(loop_error(started.error()));
      setup_error = started.error().message;
    }
  }
  if (!setup_error.empty()) {
    std::fprintf(stderr, "ERROR: Failed to setup request: %s\n", setup_error.c_str());
    co_return common::Err(RuntimeError::request_execution("Failed to setup request: " + setup_error));
  }
  logger()->debug("setup_request.js executed and dropped global");

  logger()->debug("about to run_event_loop for request");
  auto loop = co_await runtime_->run_event_loop_async();
  logger()->debug("run_event_loop returned for request: {}", loop.ok());
  if (auto limits = check_limits(); !limits.ok()) co_return common::Err(std::move(limits).error());
  if (!loop.ok()) co_return common::Err(loop_error(loop.error()));
  if (termination_manager_ && termination_manager_->is_terminated())
    co_return common::Err(RuntimeError::timeout(termination_manager_->execution_time_ms()));

  logger()->debug("about to read __lastResponse for request");
  auto text = read_last_response("get_response.js", "Failed to get response: ",
                                 "Failed to deserialize response: ");
  if (!text.ok()) {
    std::fprintf(stderr, "ERROR: %s\n", text.error().text().c_str());
    co_return common::Err(std::move(text).error());
  }
  logger()->debug("Response string length: {}", text.value().size());
  logger()->debug("retrieved __lastResponse for request");
  auto parsed = common::parse_json(text.value());
  if (!parsed.ok())
    co_return common::Err(
        RuntimeError::request_execution("Failed to parse response JSON: " + parsed.error().to_string()));
  types::HttpResponse out;
  out.status = status_of(parsed.value());
  out.headers = headers_of(parsed.value());
  out.body = body_of(parsed.value());
  co_return out;
}

common::async::Task<common::Result<void, RuntimeError>> WorkerCore::drive_once() {
  if (auto limits = check_limits(); !limits.ok()) co_return common::Err(std::move(limits).error());
  // Runs until the loop is idle. When all that is left are body writes waiting for the reader,
  // keeps going only while the reader makes room: a client that stops reading holds the worker
  // for at most k_reader_grace (the next drive resumes its writes), and one drive lasts at most
  // k_drive_budget beyond that, so the limits are checked again soon.
  auto registry = ops::web_apis::ensure_registry(runtime_->op_state());
  auto only_waiting_writes = [this, &registry] {
    return runtime_->pending_ops() <= registry->waiting_writes();
  };
  const auto budget_end = Clock::now() + k_drive_budget;
  boost::asio::steady_timer pause(runtime_->io_context());
  for (;;) {
    // Bounded by the budget too: timers that keep firing never leave the loop idle, and a drive
    // that never returns would keep the worker from its next command (Shutdown included).
    auto loop = co_await runtime_->run_event_loop_until_async(only_waiting_writes, budget_end);
    if (!loop.ok()) co_return common::Err(loop_error(loop.error()));
    if (loop.value() == host::PollStatus::Ready || Clock::now() >= budget_end) break;
    // Let the waiting-write tasks run; a write that reached the channel means the reader is
    // still reading (its promise is then pending without being a waiting write).
    const auto waiting_since = Clock::now();
    while (only_waiting_writes() && Clock::now() - waiting_since < k_reader_grace) {
      pause.expires_after(k_reader_poll);
      boost::system::error_code ec;
      co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    if (only_waiting_writes()) break;
  }
  if (termination_manager_ && termination_manager_->is_terminated())
    co_return common::Err(RuntimeError::timeout(termination_manager_->execution_time_ms()));
  co_return common::Result<void, RuntimeError>();
}

common::async::Task<void> WorkerCore::shutdown() {
  // Taken once per bundle content (and once for each of the runtime's own scripts), after a
  // request has run, so that the functions it compiled lazily are in the cache too.
  // Taken again (in place of the stored one) once per route no earlier isolate of the bundle
  // served, when this isolate started from the cache now stored: what it compiled for the new
  // route joins what the cache held.
  const bool served =
      request_count_ > 0 && !(termination_manager_ && termination_manager_->is_terminated());
  if (served && !code_cache_key_.empty()) {
    const host::code_cache::Data stored = host::code_cache::find(code_cache_key_);
    if (!stored) {
      (void)host::code_cache::note_route(code_cache_key_, served_route_);
      host::code_cache::store(code_cache_key_, runtime_->create_code_cache("bundle.js"));
    } else if (stored == loaded_cache_ &&
               host::code_cache::note_route(code_cache_key_, served_route_)) {
      host::code_cache::replace(code_cache_key_, runtime_->create_code_cache("bundle.js"));
    }
  }
  loaded_cache_.reset();
  if (served) {
    for (std::string_view name : uncached_scripts_) {
      const std::string& key = runtime_script(name)->cache_key;
      if (!host::code_cache::find(key))
        host::code_cache::store(key, runtime_->create_code_cache(name));
    }
  }
  uncached_scripts_.clear();
  code_cache_key_.clear();
  if (!memory_manager_) co_return;
  co_await memory_manager_->stop_monitoring();
  memory_manager_.reset();
}

}  // namespace runtime::worker_core
