// Test support: a private temporary directory removed with everything in it on every path.
// One object per test; not shared between threads while it is being destroyed.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "common/random.hpp"

namespace common::testing {

// A fresh directory of its own, removed at the end of the test. It lies in memory (/dev/shm) when
// the machine has it, so tests that commit thousands of writes do not wait on the disk.
class TempDir {
 public:
  TempDir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    path_ = base / ("brisendal-test-" + common::random::string_from("abcdefghijklmnopqrstuvwxyz0123456789", 12));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // The path of `name` inside the directory.
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Writes `bytes` to `name` inside the directory and gives its path.
  std::string write(const std::string& name, const std::string& bytes) const {
    std::string p = file(name);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace common::testing
