/*
 * Starts programs with posix_spawn, collects their output, reaps them and scans processes through
 * /proc. spawn prepares everything in a SpawnSetup, then hands the pid and the pipes' read ends to
 * a Child; run continues with wait_with_output, which drains the pipes and ends in wait. Once
 * waitpid has reaped the child, reaped_ makes later signalling and waiting calls fail, because the
 * system may give the pid to another process. Captured output must be read or taken before
 * reaping, which closes the pipes.
 */
#include "common/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

extern char** environ;

namespace common::process {
namespace {

// Leaves -1 in the caller's variable, so a second call does nothing instead of closing a number
// the system has since reused. 0 is a valid descriptor.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child's environment: this process's with `changes` applied (later changes win).
std::vector<std::string> child_environment(const EnvChanges& changes) {
  // Holds one final decision per name: A=1 followed by A=nullopt ends as nullopt, so A is dropped.
  // Inherited entries with these names are skipped below, so a changed variable appears only once.
  std::map<std::string, std::optional<std::string>> wanted;
  for (const auto& [name, value] : changes) wanted[name] = value;
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (wanted.count(name) == 0) out.emplace_back(entry);
  }
  for (const auto& [name, value] : wanted) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// Owns the spawn attribute objects and the parent's copies of the pipe ends while starting.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  // Runs on early returns from spawn too, so a failed step still closes the pipe ends. Ends
  // already closed or handed to the Child are -1 by then.
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Unexpected<ProcessError> fail(ProcessError::Step step, int os_error) {
  return Err(ProcessError{step, os_error});
}

}  // namespace

// raw_ is the packed word from waitpid, so the exit code means something only when WIFEXITED
// holds: on Linux 768 (3 * 256) is exit code 3, while 9 is death by signal 9.
bool ExitStatus::success() const { return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

std::string ExitStatus::to_string() const {
  if (WIFEXITED(raw_)) return fmt::format("exit status: {}", WEXITSTATUS(raw_));
  if (WIFSIGNALED(raw_)) {
    const int sig = WTERMSIG(raw_);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text = abbrev != nullptr ? fmt::format("signal: {} (SIG{})", sig, abbrev)
                                         : fmt::format("signal: {}", sig);
    if (WCOREDUMP(raw_)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {}", raw_);
}

std::string ProcessError::to_string() const {
  return fmt::format("{} (os error {})", std::system_category().message(os_error), os_error);
}

// The moved-from Child keeps its pid but counts as reaped and holds no pipes, so its kill and wait
// calls fail and the process is left to the new owner.
Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      reaped_(std::exchange(other.reaped_, true)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    close_pipes();
    pid_ = other.pid_;
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    reaped_ = std::exchange(other.reaped_, true);
  }
  return *this;
}

Child::~Child() { close_pipes(); }

void Child::close_pipes() {
  close_fd(out_fd_);
  close_fd(err_fd_);
}

Result<void, ProcessError> Child::kill(int sig) {
  if (reaped_) return fail(ProcessError::Step::Wait, ESRCH);
  if (::kill(pid_, sig) != 0) return fail(ProcessError::Step::Wait, errno);
  return {};
}

Result<void, ProcessError> Child::kill_group(int sig) {
  if (reaped_) return fail(ProcessError::Step::Wait, ESRCH);
  if (::kill(-pid_, sig) != 0) return fail(ProcessError::Step::Wait, errno);
  return {};
}

common::async::Task<Result<void, ProcessError>> Child::exited() {
  if (reaped_) co_return fail(ProcessError::Step::Wait, ECHILD);
  // A child that has ended but is unreaped still has its pid, so this succeeds and the wait below
  // finishes at once. The stream_descriptor then owns fd and closes it when the coroutine is done.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (fd < 0) co_return fail(ProcessError::Step::Wait, errno);
  // The descriptor becomes readable once the process has ended; it is not reaped by that.
  boost::asio::posix::stream_descriptor pidfd(co_await boost::asio::this_coro::executor, fd);
  boost::system::error_code ec;
  co_await pidfd.async_wait(boost::asio::posix::descriptor_base::wait_read,
                            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return fail(ProcessError::Step::Wait, ec == boost::asio::error::operation_aborted ? ECANCELED : ec.value());
  co_return Result<void, ProcessError>{};
}

Result<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
  if (reaped_) return fail(ProcessError::Step::Wait, ECHILD);
  int status = 0;
  pid_t got = -1;
  while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0) {
    if (errno != EINTR) return fail(ProcessError::Step::Wait, errno);
  }
  if (got == 0) return std::optional<ExitStatus>{};
  // Captured output not yet read is lost here, so drain or take the descriptors first. While the
  // child still runs, the pipes stay open.
  close_pipes();
  reaped_ = true;
  return std::optional<ExitStatus>(ExitStatus::from_wait_status(status));
}

Result<ExitStatus, ProcessError> Child::wait() {
  // The read ends are closed before waiting, so a child still writing gets SIGPIPE or EPIPE
  // instead of blocking on a full pipe while this call waits for it.
  close_pipes();
  if (reaped_) return fail(ProcessError::Step::Wait, ECHILD);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail(ProcessError::Step::Wait, errno);
  }
  reaped_ = true;
  return ExitStatus::from_wait_status(status);
}

// Polls both pipes and reads whichever is ready until each reports end of file, then reaps through
// wait. End of file needs every holder of a write end to close it, so a grandchild that kept one
// prolongs this call beyond the child's own exit.
Result<Output, ProcessError> Child::wait_with_output() {
  std::string out;
  std::string err;
  int* fds[2] = {&out_fd_, &err_fd_};
  std::string* sinks[2] = {&out, &err};
  char buf[65536];
  int read_error = 0;
  while (read_error == 0 && (out_fd_ >= 0 || err_fd_ >= 0)) {
    pollfd polled[2];
    int n = 0;
    // Maps a slot in polled back to its pipe. Once standard output is closed, standard error sits
    // in slot 0, which[0] is 1 and its bytes go to sinks[1].
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] < 0) continue;
      polled[n] = pollfd{*fds[i], POLLIN, 0};
      which[n++] = i;
    }
    if (::poll(polled, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      read_error = errno;
      break;
    }
    for (int k = 0; k < n; ++k) {
      // Any event leads to a read, not just POLLIN: a hang-up without data sets only POLLHUP, and
      // the read returning 0 then closes the pipe and lets the loop end.
      if (polled[k].revents == 0) continue;
      const int i = which[k];
      const ssize_t got = ::read(*fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0) {
        close_fd(*fds[i]);
      } else if (errno != EINTR && errno != EAGAIN) {
        read_error = errno;
        break;
      }
    }
  }
  // The child is waited for even after a read failure, so it is not left behind as a zombie.
  auto status = wait();
  if (read_error != 0) return fail(ProcessError::Step::Read, read_error);
  if (!status.ok()) return Err(std::move(status).error());
  return Output{status.value(), std::move(out), std::move(err)};
}

Result<Child, ProcessError> spawn(const Command& command) {
  SpawnSetup s;
  if (command.input == Input::Empty) {
    if (int rc = posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0))
      return fail(ProcessError::Step::Start, rc);
  }
  if (command.outputs == Outputs::Discard) {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      if (int rc = posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", O_WRONLY, 0))
        return fail(ProcessError::Step::Start, rc);
    }
  } else if (command.outputs == Outputs::Capture) {
    // O_CLOEXEC keeps these ends out of programs that other threads start meanwhile; a write end
    // held there would delay the end of file.
    if (::pipe2(s.out, O_CLOEXEC) != 0 || ::pipe2(s.err, O_CLOEXEC) != 0)
      return fail(ProcessError::Step::Start, errno);
    // The copies made by dup2 do not carry close-on-exec, so descriptors 1 and 2 survive exec
    // while the original write ends close.
    posix_spawn_file_actions_adddup2(&s.actions, s.out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&s.actions, s.err[1], STDERR_FILENO);
  } else {
    std::fflush(stdout);
    std::fflush(stderr);
  }
  // The child changes directory before it executes the program, so a relative program path holding
  // a '/' is resolved against cwd, not this process's directory.
  if (!command.cwd.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&s.actions, command.cwd.c_str()))
      return fail(ProcessError::Step::Start, rc);
  }
  // The child starts with no blocked signals and default handlers, whatever this process's
  // threads have set up for themselves.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.own_group) {
    posix_spawnattr_setpgroup(&s.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (!command.env.empty()) {
    // The vector is complete before pointers into it are taken, since growing it could move the
    // strings and leave envp dangling. It must live until the spawn call.
    env_storage = child_environment(command.env);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  if (command.program.empty()) return fail(ProcessError::Step::Start, ENOENT);
  pid_t pid = -1;
  // Both calls return the error number instead of setting errno, and pid is meaningful only when
  // that number is 0.
  const int rc = command.program.find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, command.program.c_str(), &s.actions, &s.attr, argv.data(), env)
                     : ::posix_spawn(&pid, command.program.c_str(), &s.actions, &s.attr, argv.data(), env);
  if (rc != 0) return fail(ProcessError::Step::Start, rc);
  // The parent keeps only the read ends; the write ends live on in the child alone.
  close_fd(s.out[1]);
  close_fd(s.err[1]);
  // The exchange leaves -1 in s, so its destructor does not close the read ends the Child now
  // owns. Without capture both are -1.
  return Child(pid, std::exchange(s.out[0], -1), std::exchange(s.err[0], -1));
}

// A child that exits with a failure code still gives a successful Result, so check Output::status
// as well. An error means that starting, reading or waiting failed.
Result<Output, ProcessError> run(const Command& command) {
  auto child = spawn(command);
  if (!child.ok()) return Err(std::move(child).error());
  return child->wait_with_output();
}

void for_each_process(const std::function<void(const ProcessStat&)>& visit) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  char path[64];
  char stat[1024];
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t got = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (got <= 0) continue;
    stat[got] = '\0';
    // "pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime
    // stime cutime cstime priority nice num_threads itrealvalue starttime vsize rss ...": comm may
    // hold spaces and parentheses, so fields are counted from the last ')'.
    const char* rest = std::strrchr(stat, ')');
    if (rest == nullptr) continue;
    ProcessStat p;
    long pgrp = 0;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    long long rss = 0;
    // Skipped fields (%*) are not counted, so 5 means that all the wanted values were read. For "7
    // (a) b) S 1 7 ..." the scan starts after the last ')', reads state S, skips parent 1 and
    // reads group 7.
    const int fields = std::sscanf(rest + 1,
                                   " %c %*lld %ld %*lld %*lld %*lld %*llu %*llu %*llu %*llu %*llu %llu %llu %*lld %*lld "
                                   "%*lld %*lld %*lld %*lld %*llu %*llu %lld",
                                   &p.state, &pgrp, &utime, &stime, &rss);
    if (fields != 5) continue;
    p.pid = static_cast<pid_t>(std::atol(entry->d_name));
    p.pgrp = static_cast<pid_t>(pgrp);
    p.cpu_ticks = utime + stime;
    p.rss_pages = rss > 0 ? static_cast<unsigned long long>(rss) : 0;
    visit(p);
  }
  ::closedir(proc);
}

bool group_has_live_members(pid_t pgid) {
  bool found = false;
  for_each_process([&](const ProcessStat& p) {
    if (p.pgrp == pgid && p.state != 'Z' && p.state != 'X') found = true;
  });
  return found;
}

namespace {

// Where to cut a line of more than `max` bytes: at `max`, or earlier at the first byte of a UTF-8
// sequence that starts within the last 3 bytes, so no character is split.
std::size_t cut_point(std::string_view line, std::size_t max) {
  // The line must be longer than max, because line[max] shows whether a cut there falls inside a
  // character. With max 4 and "abc" followed by a three-byte character, byte 4 is a continuation
  // byte (10xxxxxx), so the cut moves back to 3.
  std::size_t cut = max;
  while (cut > 0 && max - cut < 3 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  // If three steps back still find a continuation byte, or the search reaches 0, the cut stays at
  // max. The result is thus at least 1 when max is, so the callers' loops advance.
  if ((static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80 || cut == 0) cut = max;
  return cut;
}

}  // namespace

common::async::Task<void> read_lines(int fd, std::size_t max_line, std::function<void(std::string line)> on_line) {
  // With a bound of 0, cut_point would return 0 and the cutting loops would never end.
  if (max_line == 0) max_line = 1;
  boost::asio::posix::stream_descriptor pipe(co_await boost::asio::this_coro::executor, fd);
  std::string pending;
  // Passes the complete line `text` (terminator removed), in pieces of at most max_line bytes.
  auto emit = [&](std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    while (text.size() > max_line) {
      const std::size_t cut = cut_point(text, max_line);
      on_line(std::string(text.substr(0, cut)));
      text.remove_prefix(cut);
    }
    on_line(std::string(text));
  };
  char buf[8192];
  while (true) {
    boost::system::error_code ec;
    const std::size_t got = co_await pipe.async_read_some(
        boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    pending.append(buf, got);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      emit(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
    // A line still open is passed on in pieces once it is past the bound (one byte more is kept
    // back for a "\r" that a "\n" may follow).
    while (pending.size() > max_line + 1) {
      // At least 2 bytes remain after a cut, so a following "\r\n" adds no empty line. With
      // max_line 4, "abcd\r" stays pending, and a "\n" in the next read yields "abcd".
      const std::size_t cut = cut_point(pending, max_line);
      on_line(pending.substr(0, cut));
      pending.erase(0, cut);
    }
    if (ec) break;
  }
  if (!pending.empty()) emit(pending);
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    // For "/bin::/opt" the passes see "/bin", an empty entry and "/opt"; a trailing ':' gives one
    // last empty entry. When no ':' is left, colon is npos and substr takes the rest.
    std::string_view dir = rest.substr(0, colon);
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace common::process
