// js_harness FILE.js: runs one JavaScript file in a fresh runtime with the web and platform ops
// (the platform over an in-memory fake), then its event loop to idle. Console output goes to
// stdout/stderr through the console ops. Exit status 1 on an uncaught exception or an unhandled
// rejection (the error is printed to stderr), 2 on a usage or file error.
//
// js_harness --bundle SERVER.js --request REQUEST.json [--snapshot SERVER.bin]: runs one request
// through a fresh CodeRuntime (over the fake platform), keeping the worker turning every 5 ms as
// the request service does; prints the head as one JSON line, then the body bytes as they arrive.
// With --project DIR the platform is the real one (the platform service bundle over DIR's
// ".brisendal" directory, for the development tenant) instead of the fake, so a second run over
// the same directory sees what the first one stored.
// With --snapshot the worker starts from SERVER.bin and --bundle may be left out.
// Each --env NAME=VALUE adds one variable to the application's environment (beside HARNESS=1).
// --cpu-ms N and --memory-mb N set the runtime's limits (wall time N + 5000 ms; memory N MiB).
//
// js_harness --write-snapshot SERVER.js SERVER.bin: builds the startup snapshot of a bundle (web
// APIs, then the wrapped bundle) and writes its raw bytes, as the build command does.
//
// In every mode the log is off unless JS_HARNESS_LOG holds a filter ("brisendal::runtime=debug"):
// then its lines go to stderr.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/async/notify.hpp"
#include "common/async/scheduler.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "embedded_js.hpp"
#include "platform/platform.hpp"
#include "platform/tenant.hpp"
#include "runtime/host/js_runtime.hpp"
#include "runtime/isolate/platform_services.hpp"
#include "runtime/isolate/snapshot.hpp"
#include "runtime/ops/external_references.hpp"
#include "runtime/ops/platform/extension.hpp"
#include "runtime/ops/web_apis/extension.hpp"
#include "runtime/testing/fake_platform_services.hpp"
#include "runtime/workers/code_runtime.hpp"
#include "site/platform_wrapper.hpp"

namespace {

// "error: " and the message as one write, so log lines of other threads cannot split it.
void report_error(const std::string& message) {
  const std::string line = "error: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

constexpr const char* k_tenant = "harness-tenant";

int usage() {
  std::cerr << "usage: js_harness FILE.js\n"
               "       js_harness --bundle SERVER.js --request REQUEST.json [--snapshot SERVER.bin]\n"
               "                  [--project DIR] [--env NAME=VALUE]... [--cpu-ms N] [--memory-mb N]\n"
               "                  [--then NEXT.js]\n"
               "       js_harness --snapshot SERVER.bin --request REQUEST.json [--project DIR]\n"
               "       js_harness --write-snapshot SERVER.js SERVER.bin\n";
  return 2;
}

bool run_embedded(runtime::host::JsRuntime& rt, const char* name) {
  auto source = runtime::js::find_script(name);
  if (!source) return true;  // not built yet
  auto r = rt.execute_script(name, *source);
  if (!r.ok()) {
    report_error(std::string(name) + " failed: " + r.error().message);
    return false;
  }
  return true;
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "error: cannot read " << path << "\n";
    return false;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  out = buf.str();
  return true;
}

// {"method","url","headers":{...},"body"?,"raw_body"?:[bytes]} -> HttpRequest.
bool parse_request(const std::string& text, runtime::types::HttpRequest& req) {
  auto parsed = common::parse_json(text);
  if (!parsed.ok() || !parsed->is_object()) {
    std::cerr << "error: request file is not a JSON object"
              << (parsed.ok() ? "" : ": " + parsed.error().to_string()) << "\n";
    return false;
  }
  const auto& j = *parsed;
  req.method = j.value("method", "GET");
  req.url = j.value("url", "http://127.0.0.1:3000/");
  if (auto h = j.find("headers"); h != j.end() && h->is_object()) {
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (it.value().is_string()) req.headers[it.key()] = it.value().get<std::string>();
    }
  }
  if (auto b = j.find("body"); b != j.end() && !b->is_null()) req.body = *b;
  if (auto r = j.find("raw_body"); r != j.end() && r->is_array()) {
    runtime::types::Bytes bytes;
    for (const auto& v : *r) bytes.push_back(static_cast<std::uint8_t>(v.get<int>()));
    req.raw_body = std::move(bytes);
  }
  return true;
}

// The platform of a bundle run and its tenant: the in-memory fake, or with a project directory
// the real platform services of the development tenant there (built on `io`, which outlives the
// bundle's blocking jobs), reading documents under the budget of the isolate's memory limit.
bool make_services(common::async::SingleThreadScheduler& io, const std::string& project,
                   const std::map<std::string, std::string>& env, std::uint64_t memory_limit_mb,
                   runtime::platform_services::PlatformServicesPtr& services, std::string& tenant) {
  if (project.empty()) {
    auto fake = std::make_shared<runtime::testing::FakePlatformServices>();
    fake->set_env(k_tenant, {env.begin(), env.end()});
    services = std::move(fake);
    tenant = k_tenant;
    return true;
  }
  platform::platform::PlatformConfig config;
  config.environment = "development";
  config.project_dir = project;
  config.environment_variables = env;
  auto context = platform::tenant::TenantContext::development();
  tenant = context.tenant_id;
  auto created = io.block_on(platform::platform::PlatformServices::create(std::move(context), std::move(config)));
  if (!created.ok()) {
    std::cerr << "error: Failed to create platform services: " << created.error().to_string() << "\n";
    return false;
  }
  auto bundle = std::make_shared<const platform::platform::PlatformServices>(std::move(created).value());
  services = std::make_shared<site::platform_wrapper::PlatformServicesWrapper>(std::move(bundle), tenant,
                                                                               memory_limit_mb);
  return true;
}

// One request through `rt`, from the snapshot when one is given, else from `bundle`: prints the
// head as a JSON line, then the body. 0 when answered, 1 when the request failed.
int run_request(runtime::CodeRuntime& rt, common::async::SingleThreadScheduler& io,
                const std::string& tenant, const std::string& bundle,
                std::vector<std::uint8_t> snapshot, runtime::types::HttpRequest request) {
  using namespace boost::asio::experimental::awaitable_operators;
  int status = 0;
  io.block_on([&]() -> common::async::Task<void> {
    // No co_await inside ?: (g++ 12 may destroy such a result twice).
    std::optional<common::Result<runtime::types::StreamingHttpResponse, runtime::types::RuntimeError>>
        result;
    const bool from_snapshot = !snapshot.empty();
    if (from_snapshot) {
      result.emplace(co_await rt.execute_streaming_with_snapshot(tenant, std::move(snapshot),
                                                                 std::move(request)));
    } else {
      result.emplace(co_await rt.execute_streaming(tenant, bundle, std::move(request)));
    }
    auto& resp = *result;
    if (!resp.ok()) {
      report_error(resp.error().to_string());
      status = 1;
      co_return;
    }
    common::Json head = common::Json::object();
    head["status"] = resp.value().status;
    head["headers"] = common::Json::array();
    for (const auto& [name, value] : resp.value().headers) {
      head["headers"].push_back(common::Json::array({name, value}));
    }
    std::cout << common::json_dump(head) << std::endl;
    auto closed = resp.value().closed;
    const std::string drive_path = from_snapshot ? std::string("snapshot") : bundle;
    auto read_body = [&]() -> common::async::Task<bool> {
      while (auto chunk = co_await resp.value().body.recv()) {
        std::fwrite(chunk->data(), 1, chunk->size(), stdout);
        std::fflush(stdout);
      }
      co_return true;
    };
    auto drive = [&]() -> common::async::Task<bool> {
      co_await rt.drive_streaming_until(tenant, drive_path, closed);
      co_return true;
    };
    co_await (read_body() && drive());
  }());
  std::fflush(stdout);
  return status;
}

// The request, then with `then` set the same request from that bundle on the same runtime (the
// tenant's next request, which sees whatever the first left behind). The first request's status,
// plus 4 when the next one failed.
int run_bundle(const std::string& bundle, const std::string& request_path,
               const std::string& snapshot_path, const std::string& project,
               const std::map<std::string, std::string>& env, const runtime::RuntimeConfig& config,
               const std::string& then) {
  std::string request_text;
  runtime::types::HttpRequest request;
  if (!read_file(request_path, request_text)) return 2;
  if (!parse_request(request_text, request)) return 2;
  std::vector<std::uint8_t> snapshot;
  if (!snapshot_path.empty()) {
    std::string bytes;
    if (!read_file(snapshot_path, bytes)) return 2;
    snapshot.assign(bytes.begin(), bytes.end());
  }

  common::async::SingleThreadScheduler io;
  runtime::platform_services::PlatformServicesPtr services;
  std::string tenant;
  if (!make_services(io, project, env, config.memory_limit_mb, services, tenant)) return 1;
  auto created = runtime::CodeRuntime::new_with_services(config, services);
  if (!created.ok()) {
    report_error(created.error().to_string());
    return 1;
  }
  auto rt = std::move(created).value();
  const runtime::types::HttpRequest next_request = request;
  const int status = run_request(*rt, io, tenant, bundle, std::move(snapshot), std::move(request));
  if (then.empty()) return status;
  std::cout << "\n";
  const int next = run_request(*rt, io, tenant, then, {}, next_request);
  return status + (next != 0 ? 4 : 0);
}

int write_snapshot(const std::string& bundle, const std::string& out) {
  common::async::SingleThreadScheduler io;
  auto bytes = io.block_on(
      runtime::snapshot::create_snapshot_from_file(bundle, runtime::snapshot::SnapshotConfig{}));
  if (!bytes.ok()) {
    report_error(bytes.error().message());
    return 1;
  }
  auto saved = io.block_on(runtime::snapshot::save_snapshot(std::move(bytes).value(), out));
  if (!saved.ok()) {
    report_error(saved.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* filter = std::getenv("JS_HARNESS_LOG")) {
    if (auto installed = common::log::install(filter, common::log::Output::Stderr); !installed.ok()) {
      report_error("JS_HARNESS_LOG: " + installed.error());
      return 2;
    }
  }
  if (argc >= 2 && std::string(argv[1]) == "--write-snapshot") {
    if (argc != 4) return usage();
    return write_snapshot(argv[2], argv[3]);
  }
  if (argc >= 2 && (std::string(argv[1]) == "--bundle" || std::string(argv[1]) == "--request" ||
                    std::string(argv[1]) == "--snapshot")) {
    std::string bundle, request, snapshot, project, then;
    std::map<std::string, std::string> env{{"HARNESS", "1"}};
    runtime::RuntimeConfig config;
    auto number = [](const char* text, std::uint64_t& out) {
      try {
        std::size_t used = 0;
        out = std::stoull(text, &used);
        return used == std::strlen(text);
      } catch (const std::exception&) {
        return false;
      }
    };
    for (int i = 1; i + 1 < argc; i += 2) {
      std::string flag = argv[i];
      if (flag == "--bundle") bundle = argv[i + 1];
      else if (flag == "--cpu-ms") {
        if (!number(argv[i + 1], config.cpu_time_limit_ms)) return usage();
      } else if (flag == "--memory-mb") {
        if (!number(argv[i + 1], config.memory_limit_mb)) return usage();
      }
      else if (flag == "--request") request = argv[i + 1];
      else if (flag == "--snapshot") snapshot = argv[i + 1];
      else if (flag == "--project") project = argv[i + 1];
      else if (flag == "--then") then = argv[i + 1];
      else if (flag == "--env") {
        const std::string pair = argv[i + 1];
        const auto eq = pair.find('=');
        if (eq == std::string::npos || eq == 0) return usage();
        env[pair.substr(0, eq)] = pair.substr(eq + 1);
      } else return usage();
    }
    // With a snapshot the bundle is not read: it only names the worker's bundle path.
    if ((bundle.empty() && snapshot.empty()) || request.empty() || argc % 2 == 0) return usage();
    return run_bundle(bundle, request, snapshot, project, env, config, then);
  }
  if (argc != 2) return usage();
  const std::string path = argv[1];
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "error: cannot read " << path << "\n";
    return 2;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  std::string name = path.substr(path.find_last_of('/') + 1);

  runtime::host::RuntimeOptions options;
  options.extensions.push_back(runtime::ops::web_apis::brisendal_web_apis::ext());
  options.extensions.push_back(runtime::ops::platform::brisendal_platform::init());
  options.external_references = runtime::ops::external_references();
  auto created = runtime::host::JsRuntime::create(std::move(options));
  if (!created.ok()) {
    report_error(created.error().message);
    return 1;
  }
  auto rt = std::move(created).value();

  auto fake = std::make_shared<runtime::testing::FakePlatformServices>();
  fake->set_env(k_tenant, {{"HARNESS", "1"}});
  rt->op_state().put<runtime::platform_services::PlatformServicesPtr>(fake);
  rt->op_state().put(runtime::platform_services::TenantId{k_tenant});
  rt->op_state().put(runtime::platform_services::TenantEnv{fake->get_environment_variables(k_tenant)});

  if (!run_embedded(*rt, "web_apis_init.js") || !run_embedded(*rt, "platform_init.js")) return 1;
  if (auto r = rt->run_event_loop(); !r.ok()) {
    std::cerr << "error: start-up: " << r.error().message << "\n";
    return 1;
  }
  if (auto r = rt->execute_script(name, buf.str()); !r.ok()) {
    report_error(r.error().message);
    return 1;
  }
  if (auto r = rt->run_event_loop(); !r.ok()) {
    report_error(r.error().message);
    return 1;
  }
  std::fflush(stdout);
  return 0;
}
