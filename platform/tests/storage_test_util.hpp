// Helpers for the storage tests: running a task to its end and temporary directories.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/async/scheduler.hpp"
#include "common/async/task.hpp"

namespace platform::storage::testing {

// Runs `task` on `scheduler` from this thread and returns its value. Schedulers used here must
// outlive every blocking-pool job: a job may still be leaving its completion post when the task
// ends, so they are kept until the process exits.
template <class T>
T run_on(common::async::SingleThreadScheduler& scheduler, common::async::Task<T> task) {
  auto wrapped = [](common::async::Task<T> t) -> common::async::Task<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return std::move(*scheduler.block_on(wrapped(std::move(task))));
}

// Runs `task` on the main test thread's scheduler.
template <class T>
T run(common::async::Task<T> task) {
  static common::async::SingleThreadScheduler scheduler;
  return run_on(scheduler, std::move(task));
}

// A fresh directory removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "storage-test-XXXXXX").string();
  path_ = ::mkdtemp(tmpl.data());
}

inline TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Sets an environment variable (nullopt: unsets it) until destroyed, then restores what was
// there.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace platform::storage::testing
