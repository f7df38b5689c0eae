// Test support: a program whose standard output and error are pipes, read while it runs: wait for
// a text, send a signal, collect the exit status. Thread rule: one test thread per object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace e2e {

class PipeProcess {
 public:
  // Starts `program` with `args` in `cwd` (empty: this process's), standard input empty; its
  // environment is this process's with `env` applied.
  PipeProcess(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
              const EnvChanges& env = {});
  ~PipeProcess();
  PipeProcess(const PipeProcess&) = delete;
  PipeProcess& operator=(const PipeProcess&) = delete;

  // Reads until standard output holds `text` after the end of the previous match; false when the
  // output ends or the deadline passes first.
  bool expect(const std::string& text, std::chrono::seconds deadline = std::chrono::seconds(60));
  void signal(int number);
  // Reads the rest of both outputs and waits for the end: the exit status, 128 + the signal of a
  // program ended by one, or -1 when it has not ended by the deadline (it is then killed).
  int wait(std::chrono::seconds deadline = std::chrono::seconds(60));

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what arrives within `timeout`; false once both pipes have ended.
  bool read_some(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::size_t matched_ = 0;
};

}  // namespace e2e
