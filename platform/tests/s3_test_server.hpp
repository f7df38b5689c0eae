// Starts the S3-compatible test server (npm package in tests/fixtures/s3) on a free loopback
// port with one bucket, and stops it by its pid when dropped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tests/storage_test_util.hpp"

namespace platform::storage::testing {

class S3TestServer {
 public:
  static constexpr const char* kBucket = "test-bucket";

  // Empty `error()` when the server answers.
  S3TestServer() {
    std::string script = std::string(BRISENDAL_S3_FIXTURE_DIR) + "/node_modules/s3rver/bin/s3rver.js";
    if (!std::filesystem::exists(script)) {
      skip_reason_ = "the S3 test server is not installed (scripts/setup ran with "
                     "BRISENDAL_SETUP_TEST_FIXTURES=0, or without npm)";
      error_ = skip_reason_;
      return;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    // Everything the child needs is built before fork: the test process has other threads, so the
    // child only calls dup2 and exec.
    std::string dir = data_.str();
    std::vector<std::string> args = {"node", script, "-d", dir, "-a", "127.0.0.1", "-p", "0", "--silent",
                                     "--no-vhost-buckets", "--configure-bucket", kBucket};
    std::vector<std::string> env = {"NODE_OPTIONS=--openssl-legacy-provider"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("NODE_OPTIONS=")) env.emplace_back(*e);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::execvpe("node", argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    output_fd_ = out[0];
    if (pid_ < 0) {
      error_ = "fork failed";
      return;
    }
    // The server prints "S3rver listening on 127.0.0.1:PORT" once it accepts connections.
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{output_fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(output_fd_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      std::smatch m;
      if (std::regex_search(text, m, listening)) {
        endpoint_ = "http://127.0.0.1:" + m[1].str();
        return;
      }
    }
    error_ = "the S3 test server did not start: " + text;
  }

  ~S3TestServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (output_fd_ >= 0) ::close(output_fd_);
  }

  const std::string& error() const { return error_; }
  // Set when the server is not installed: the tests that need it skip with this reason. A server
  // that is installed but does not start is an error, not a skip.
  const std::string& skip_reason() const { return skip_reason_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  TempDir data_;
  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string endpoint_;
  std::string error_;
  std::string skip_reason_;
};

}  // namespace platform::storage::testing
