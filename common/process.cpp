#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace common::process {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child's environment: this process's with `changes` applied (later changes win).
std::vector<std::string> child_environment(const EnvChanges& changes) {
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

Result<ExitStatus, ProcessError> Child::wait() {
  close_pipes();
  if (reaped_) return fail(ProcessError::Step::Wait, ECHILD);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail(ProcessError::Step::Wait, errno);
  }
  reaped_ = true;
  return ExitStatus::from_wait_status(status);
}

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
  if (command.outputs == Outputs::Capture) {
    if (::pipe2(s.out, O_CLOEXEC) != 0 || ::pipe2(s.err, O_CLOEXEC) != 0)
      return fail(ProcessError::Step::Start, errno);
    posix_spawn_file_actions_adddup2(&s.actions, s.out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&s.actions, s.err[1], STDERR_FILENO);
  } else {
    std::fflush(stdout);
    std::fflush(stderr);
  }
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
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (!command.env.empty()) {
    env_storage = child_environment(command.env);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  if (command.program.empty()) return fail(ProcessError::Step::Start, ENOENT);
  pid_t pid = -1;
  const int rc = command.program.find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, command.program.c_str(), &s.actions, &s.attr, argv.data(), env)
                     : ::posix_spawn(&pid, command.program.c_str(), &s.actions, &s.attr, argv.data(), env);
  if (rc != 0) return fail(ProcessError::Step::Start, rc);
  // The parent keeps only the read ends; the write ends live on in the child alone.
  close_fd(s.out[1]);
  close_fd(s.err[1]);
  return Child(pid, std::exchange(s.out[0], -1), std::exchange(s.err[0], -1));
}

Result<Output, ProcessError> run(const Command& command) {
  auto child = spawn(command);
  if (!child.ok()) return Err(std::move(child).error());
  return child->wait_with_output();
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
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
