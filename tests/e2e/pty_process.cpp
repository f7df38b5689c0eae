/*
 * Runs a child program on a pseudo-terminal and gathers what it prints into one buffer. Reading
 * happens only inside expect() and wait(), both through read_some(), so output stays in the
 * terminal between those calls. The destructor kills and reaps a child that wait() has not
 * collected.
 */
#include "pty_process.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace e2e {

using Clock = std::chrono::steady_clock;

PtyProcess::PtyProcess(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env) {
  // Everything the child needs is built before the fork: after it only exec runs.
  ExecImage image(program, args, env);

  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    ::execve(image.argv()[0], image.argv(), image.envp());
    ::_exit(127);
  }
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

// True means only that the end was not seen: a timeout, a failed poll and an interrupted read
// return it too, with nothing added.
bool PtyProcess::read_some(std::chrono::milliseconds timeout) {
  if (ended_) return false;
  pollfd p{master_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return true;
  char chunk[4096];
  const ssize_t n = ::read(master_, chunk, sizeof chunk);
  if (n > 0) {
    out_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  ended_ = true;  // EIO: every copy of the terminal's other side is closed
  return false;
}

bool PtyProcess::expect(const std::string& text, std::chrono::seconds deadline) {
  return expect_output(out_, matched_, text, deadline, [this] { return read_some(std::chrono::milliseconds(100)); });
}

void PtyProcess::send(const std::string& keys) {
  std::size_t done = 0;
  while (done < keys.size()) {
    const ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int PtyProcess::wait(std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    // Reading goes on while waiting, since a child blocked on a full terminal buffer would never
    // exit.
    read_some(std::chrono::milliseconds(100));
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // The pid is reaped and may be reused, so the destructor must not signal it.
      pid_ = -1;
      while (read_some(std::chrono::milliseconds(0)) && !ended_) {
        // read_some() is also true when nothing came, so this poll ends the drain if another
        // process still holds the terminal open.
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
      }
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // SIGKILL, signal 9, gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
  }
  return -1;
}

}  // namespace e2e
