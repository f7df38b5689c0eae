// Skips every test of a test program whose fixture was not built: the fixture's build script left
// the reason in ".skip-reason" in its output directory (no npm, no registry). Thread rule: read once,
// before the tests run.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace e2e {

class SkipWithoutFixture : public ::testing::Environment {
 public:
  explicit SkipWithoutFixture(std::filesystem::path output_dir) : dir_(std::move(output_dir)) {}
  void SetUp() override {
    std::ifstream in(dir_ / ".skip-reason");
    std::string reason;
    if (in && std::getline(in, reason)) GTEST_SKIP() << "fixture not built: " << reason;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace e2e
