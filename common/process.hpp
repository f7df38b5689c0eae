// Child processes: the one way this program starts other programs. A program is named by an
// argument vector (never a shell line) and looked up on this process's PATH unless its name holds a
// '/'; standard input is inherited or empty; the two outputs are inherited, discarded or both
// captured in close-on-exec pipes, and captured outputs are read at the same time (or line by line
// on the asynchronous runtime, see read_lines), so a child that fills one pipe never stalls. A
// child may lead a process group of its own, so one signal reaches everything it starts in turn.
// Thread rule: the free functions may be called from any thread; a Child belongs to one owner.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/task.hpp"
#include "common/result.hpp"

namespace common::process {

enum class Input {
  Inherit,  // the child reads this process's standard input (a terminal, for example)
  Empty,    // the child reads /dev/null
};

enum class Outputs {
  Inherit,  // the child writes straight to this process's standard output and error
  Capture,  // both go into pipes that this process reads
  Discard,  // both go to /dev/null
};

// Changes to the child's environment: a value sets the variable, nullopt removes it. Everything
// else is this process's environment.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Command {
  std::string program;             // a name looked up on PATH, or a path when it holds a '/'
  std::vector<std::string> args;   // the arguments after the program name
  std::filesystem::path cwd;       // the child's working directory; empty: this process's
  Input input = Input::Empty;
  Outputs outputs = Outputs::Capture;
  EnvChanges env;
  // The child leads a new process group whose id is its pid; what it starts joins that group
  // unless it moves itself elsewhere. Child::kill_group signals the whole group.
  bool own_group = false;
};

// How a child ended: an exit code or the signal that ended it.
class ExitStatus {
 public:
  // From the status word of waitpid().
  static ExitStatus from_wait_status(int status) { return ExitStatus(status); }

  bool success() const;
  std::optional<int> code() const;    // nullopt when a signal ended the child
  std::optional<int> signal() const;  // nullopt when the child exited
  // "exit status: 3", or "signal: 9 (SIGKILL)" (with " (core dumped)" when it did).
  std::string to_string() const;

 private:
  explicit ExitStatus(int raw) : raw_(raw) {}
  int raw_;
};

// A failure of this process to start, read or wait for a child; the child's own failures are its
// ExitStatus. The text is the system's: "No such file or directory (os error 2)".
struct ProcessError {
  enum class Step { Start, Read, Wait };
  Step step = Step::Start;
  int os_error = 0;  // errno value
  std::string to_string() const;
};

// What a finished child left: its status and, when captured, both outputs whole (raw bytes).
struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// A started child. Its captured outputs must be read (wait_with_output) or taken before waiting,
// or a child that writes much blocks on a full pipe. Dropping a Child closes the pipes it still
// holds; it neither kills nor reaps the child.
class Child {
 public:
  Child(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The read ends of the captured outputs (-1 when inherited or taken); the caller owns a taken
  // descriptor and closes it.
  int take_stdout() { return std::exchange(out_fd_, -1); }
  int take_stderr() { return std::exchange(err_fd_, -1); }

  // Sends `sig` unless the child was already waited for.
  Result<void, ProcessError> kill(int sig);
  // Sends `sig` to the child's process group (a child started with own_group) unless the child
  // was already waited for: until then its pid, and so the group id, cannot name anybody else.
  Result<void, ProcessError> kill_group(int sig);
  // Waits on the awaiting coroutine's executor, without holding a thread, until the child has
  // ended; it is left unreaped (its pid stays taken) until wait() or try_wait(). Cancellable.
  common::async::Task<Result<void, ProcessError>> exited();
  // Reaps the child if it has ended; nullopt while it runs.
  Result<std::optional<ExitStatus>, ProcessError> try_wait();
  // Waits for the end; pipes still held are closed first.
  Result<ExitStatus, ProcessError> wait();
  // Reads both captured outputs to their end at the same time, then waits.
  Result<Output, ProcessError> wait_with_output();

 private:
  void close_pipes();

  pid_t pid_;
  int out_fd_;
  int err_fd_;
  bool reaped_ = false;
};

// Starts `command`. When its outputs are inherited, this process's standard streams are flushed
// first so lines written before stay before the child's.
Result<Child, ProcessError> spawn(const Command& command);

// Starts `command` and waits for its end; captured outputs come back whole.
Result<Output, ProcessError> run(const Command& command);

// One process of the machine as /proc/<pid>/stat shows it.
struct ProcessStat {
  pid_t pid = 0;
  char state = 0;                   // 'R', 'S', ..., 'Z' for a zombie
  pid_t pgrp = 0;                   // its process group
  unsigned long long cpu_ticks = 0;  // user plus system time, in clock ticks
  unsigned long long rss_pages = 0;  // resident memory, in pages
};

// Calls `visit` for every process whose /proc entry can be read (processes come and go meanwhile).
void for_each_process(const std::function<void(const ProcessStat&)>& visit);

// Whether a process that has not ended belongs to the process group `pgid` (zombies do not count).
// Reads /proc; false when it cannot be read.
bool group_has_live_members(pid_t pgid);

// Reads `fd` (a pipe's read end, which it takes over and closes) on the awaiting coroutine's
// executor until the end of the stream or a read error, without holding a thread. Each line goes
// to `on_line` without its "\n" and without a "\r" before it; a line longer than `max_line` bytes
// is cut there (at the start of a UTF-8 sequence when one begins within the last 3 bytes) and the
// rest follows as the next line. A last line without terminator is passed too. Cancellable.
common::async::Task<void> read_lines(int fd, std::size_t max_line,
                                     std::function<void(std::string line)> on_line);

// The first executable regular file named `name` in the directories of PATH (an empty entry is
// the working directory); nullopt when there is none or `name` holds a '/'.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace common::process
