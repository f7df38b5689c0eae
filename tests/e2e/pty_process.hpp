// Test support: a program run on a pseudo-terminal, driven like a user at a keyboard: wait for a
// text to appear, send keys, collect the exit status. Thread rule: one test thread per object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace e2e {

class PtyProcess {
 public:
  // Starts `program` with `args` on a new 24x80 terminal; its environment is this process's with
  // `env` applied.
  PtyProcess(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env = {});
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Reads until `text` appears after the end of the previous match; false when the output ends or
  // the deadline passes first.
  bool expect(const std::string& text, std::chrono::seconds deadline = std::chrono::seconds(30));
  // Types `keys`.
  void send(const std::string& keys);
  // Reads the rest of the output and waits for the end: the exit status, 128 + the signal of a
  // program ended by one, or -1 when it has not ended by the deadline (it is then killed).
  int wait(std::chrono::seconds deadline = std::chrono::seconds(30));
  // Everything the program wrote so far.
  const std::string& output() const { return out_; }

 private:
  // Reads what is there within `timeout`; false at the end of the output.
  bool read_some(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int master_ = -1;
  bool ended_ = false;  // the output has ended
  std::string out_;
  std::size_t matched_ = 0;
};

}  // namespace e2e
