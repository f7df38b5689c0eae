// Helpers for the platform tests: run a task to completion on this thread, temporary directories.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/async/scheduler.hpp"
#include "common/async/task.hpp"
#include "common/random.hpp"

namespace platform::testing {

// Runs `task` on this thread's scheduler until it ends and gives its value. The scheduler lives
// as long as the thread, so work that finishes on other threads never outlives it.
template <class T>
T run_task(common::async::Task<T> task) {
  std::optional<T> out;
  thread_local common::async::SingleThreadScheduler scheduler;
  auto body = [&]() -> common::async::Task<void> { out.emplace(co_await std::move(task)); };
  scheduler.block_on(body());
  return std::move(*out);
}

// A fresh directory, removed with everything in it. It lies in memory (/dev/shm) when the
// machine has it, so tests that commit thousands of writes do not wait on the disk.
class TempDir {
 public:
  TempDir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                                : std::filesystem::temp_directory_path();
    path_ = base /
            ("platform-test-" + common::random::string_from("abcdefghijklmnopqrstuvwxyz0123456789", 12));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace platform::testing
