// js_harness FILE.js: runs one JavaScript file in a fresh runtime with the web and platform ops
// (the platform over an in-memory fake), then its event loop to idle. Console output goes to
// stdout/stderr through the console ops. Exit status 1 on an uncaught exception or an unhandled
// rejection (the error is printed to stderr), 2 on a usage or file error.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "embedded_js.hpp"
#include "runtime/host/js_runtime.hpp"
#include "runtime/ops/external_references.hpp"
#include "runtime/ops/platform/extension.hpp"
#include "runtime/ops/web_apis/extension.hpp"
#include "runtime/platform_services.hpp"
#include "runtime/testing/fake_platform_services.hpp"

namespace {

constexpr const char* k_tenant = "harness-tenant";

int usage() {
  std::cerr << "usage: js_harness FILE.js\n";
  return 2;
}

bool run_embedded(runtime::host::JsRuntime& rt, const char* name) {
  auto source = runtime::js::find_script(name);
  if (!source) return true;  // not built yet
  auto r = rt.execute_script(name, *source);
  if (!r.ok()) {
    std::cerr << "error: " << name << " failed: " << r.error().message << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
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
    std::cerr << "error: " << created.error().message << "\n";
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
    std::cerr << "error: " << r.error().message << "\n";
    return 1;
  }
  if (auto r = rt->run_event_loop(); !r.ok()) {
    std::cerr << "error: " << r.error().message << "\n";
    return 1;
  }
  std::fflush(stdout);
  return 0;
}
