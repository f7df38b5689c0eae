// `brisendal preview` of one build for the tenant tests: development mode or production tenants
// by credential, extra environment, figures of the process from /proc, one tenant's steady calls
// beside another's work. Header-only: it starts
// BRISENDAL_PATH, which each test program defines. Thread rule: one test owns each instance.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/process.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"

namespace e2e {

// A private directory (removed with the object) holding DIR/build, a build whose every path goes to
// the server bundle `server`.
class BundleDir {
 public:
  BundleDir(const std::string& prefix, const std::string& server) : dir_(prefix) {
    std::filesystem::create_directories(dir_.path() / "build" / "static");
    write_file(dir_.path() / "build" / "manifest.json", k_bundle_only_manifest);
    write_file(dir_.path() / "build" / "server.js", server);
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// `brisendal --debug preview BUILD --port P OPTIONS...` started in DIR, in development mode or,
// with credentials, for the production tenants of "tenant-a-key" and "tenant-b-key"; `env` is
// applied to its environment last. Its database is DIR/brisendal.db, its storage under
// DIR/.brisendal/storage.
class Preview {
 public:
  Preview(const std::filesystem::path& dir, const std::vector<std::string>& options, bool credentials,
          const EnvChanges& env = {})
      : port_(free_loopback_port()), dir_(dir) {
    namespace bp = boost::process;
    auto child_env = boost::this_process::environment();
    child_env.erase("ORIGIN");
    child_env.erase("BRISENDAL_ENVIRONMENT");
    child_env.erase("BRISENDAL_ACCEPTED_CREDENTIALS");
    if (credentials) {
      child_env["BRISENDAL_ACCEPTED_CREDENTIALS"] = "tenant-a-key,tenant-b-key";
    } else {
      child_env["BRISENDAL_ENVIRONMENT"] = "development";
    }
    for (const auto& [name, value] : env) {
      if (value) {
        child_env[name] = *value;
      } else {
        child_env.erase(name);
      }
    }
    std::vector<std::string> args = {"--debug", "preview", (dir / "build").string(), "--port", std::to_string(port_)};
    args.insert(args.end(), options.begin(), options.end());
    child_ = std::make_unique<bp::child>(BRISENDAL_PATH, bp::args(args), child_env, bp::start_dir(dir.string()),
                                         bp::std_in < bp::null, bp::std_out > (dir / "out.txt").string(),
                                         bp::std_err > (dir / "err.txt").string());
  }
  ~Preview() {
    if (child_->running()) {
      ::kill(child_->id(), SIGTERM);
      if (!child_->wait_for(std::chrono::seconds(20))) child_->terminate();
    }
  }
  Preview(const Preview&) = delete;
  Preview& operator=(const Preview&) = delete;

  bool ready() { return wait_for_health(port_, [this] { return child_->running(); }); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  HttpAnswer get(const std::string& path, const std::string& credential = {}) const {
    if (credential.empty()) return http_request("GET", url(path));
    return http_request("GET", url(path), {{"Authorization", "Bearer " + credential}});
  }
  int pid() const { return child_->id(); }
  bool running() { return child_->running(); }
  std::string output() const { return read_file(dir_ / "out.txt") + read_file(dir_ / "err.txt"); }
  std::filesystem::path objects() const {
    return dir_ / ".brisendal/storage/tenants/dev-tenant-001/uploads/development";
  }
  std::filesystem::path database() const { return dir_ / "brisendal.db"; }

 private:
  unsigned short port_;
  std::filesystem::path dir_;
  std::unique_ptr<boost::process::child> child_;
};

// Calls of PATH?i=N (N = 0, 1, ...) with `credential`, one every 100 ms (within a tenant's rate),
// while `busy` holds; each must answer "stored". `after_each` runs after every call. Gives the
// number of calls.
inline int calls_while(const Preview& p, const std::atomic<bool>& busy, const std::string& path,
                       const std::string& credential, const std::function<void()>& after_each = {}) {
  int calls = 0;
  while (busy) {
    const char* joint = path.find('?') == std::string::npos ? "?" : "&";
    const auto answer = p.get(path + joint + "i=" + std::to_string(calls), credential);
    EXPECT_EQ(answer.body, "stored") << answer.status << " " << answer.error;
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (after_each) after_each();
  }
  return calls;
}

}  // namespace e2e
