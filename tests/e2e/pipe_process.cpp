/*
 * Starts a program with /dev/null as standard input and its two output streams on separate pipes,
 * and gathers each stream in its own buffer. All reading goes through read_some, which expect
 * hands on as a callback and wait calls in a loop; between such calls nothing is drained. An ended
 * stream and a reaped process are marked with -1, which keeps the destructor from closing or
 * killing something that has since taken the same number.
 */
#include "pipe_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace e2e {

using Clock = std::chrono::steady_clock;

PipeProcess::PipeProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd, const EnvChanges& env) {
  // Everything the child needs is built before the fork: after it only dup2, chdir and exec run.
  ExecImage image(program, args, env);
  const std::string dir = cwd.string();

  int out[2];
  int err[2];
  // Close-on-exec drops the original descriptors at exec; the dup2 copies on 0, 1 and 2 do not
  // inherit the flag and stay.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(null_in, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(image.argv()[0], image.argv(), image.envp());
    ::_exit(127);
  }
  ::close(null_in);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

PipeProcess::~PipeProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// The result says whether a pipe is still open, not whether anything arrived: a timeout also gives
// true until both have ended.
bool PipeProcess::read_some(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  // A closed pipe's entry is -1, which poll skips; with both closed it only waits.
  const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (ready <= 0) return out_fd_ >= 0 || err_fd_ >= 0;
  const std::pair<int*, std::string*> streams[] = {{&out_fd_, &out_}, {&err_fd_, &err_}};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
    if (n > 0) {
      streams[i].second->append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(*streams[i].first);
      *streams[i].first = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool PipeProcess::expect(const std::string& text, std::chrono::seconds deadline) {
  return expect_output(out_, matched_, text, deadline, [this] { return read_some(std::chrono::milliseconds(100)); });
}

void PipeProcess::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

// Returns the exit code, 128 plus the number for a signal (SIGKILL, 9, gives 137) or -1 once the
// deadline passes. Reading before each check lets a program blocked on a full pipe get on and
// exit.
int PipeProcess::wait(std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    read_some(std::chrono::milliseconds(100));
    int status = 0;
    const pid_t done = pid_ > 0 ? ::waitpid(pid_, &status, WNOHANG) : -1;
    if (done == pid_) {
      pid_ = -1;
      // The pipes end when the last writer (the program or a child that inherited them) is gone.
      while (read_some(std::chrono::milliseconds(100)) && Clock::now() < until) {
      }
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (done < 0) return -1;
  }
  return -1;
}

}  // namespace e2e
