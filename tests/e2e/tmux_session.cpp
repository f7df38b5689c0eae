/*
 * Drives a terminal program by running a short-lived tmux client for each action against a private
 * server. Commands go through tmux(), which names the socket; the constructor starts the session
 * "dev" that later commands target, and the destructor kills the server. Sending keys does not
 * wait for the program to react, so a test follows it with wait_for or wait_without, which poll
 * the screen and keep the last capture.
 */
#include "tmux_session.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace {
constexpr const char* kTmux = "/usr/bin/tmux";
// Keeps sockets distinct within one process: with pid 4242 the first two sessions use
// brisendal-e2e-4242-0 and brisendal-e2e-4242-1.
std::atomic<int> sessions{0};
}  // namespace

bool TmuxSession::available() { return std::filesystem::exists(kTmux); }

ProcessResult TmuxSession::tmux(std::vector<std::string> args, const EnvChanges& env) const {
  // These are options of tmux itself, so they must precede the subcommand; /dev/null as
  // configuration keeps a user's own settings out.
  args.insert(args.begin(), {"-L", socket_, "-f", "/dev/null"});
  return run_process(kTmux, args, env);
}

TmuxSession::TmuxSession(std::uint16_t width, std::uint16_t height, const EnvChanges& env)
    : socket_("brisendal-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(sessions++)) {
  auto started = tmux({"new-session", "-d", "-s", "dev", "-x", std::to_string(width), "-y", std::to_string(height),
                       "/bin/sh"},
                      env);
  if (started.exit_code != 0) throw std::runtime_error("tmux new-session failed: " + started.err);
  // Esc reaches the program at once instead of waiting for a possible Alt sequence.
  tmux({"set-option", "-s", "escape-time", "0"});
  // The status line would take a row: with it off, a height of 24 gives the program all 24.
  tmux({"set-option", "-g", "status", "off"});
}

TmuxSession::~TmuxSession() {
  tmux({"kill-server"});
  // The server leaves its socket file behind.
  const char* dir = std::getenv("TMUX_TMPDIR");
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(dir != nullptr && *dir != '\0' ? dir : "/tmp") /
                              ("tmux-" + std::to_string(::getuid())) / socket_,
                          ec);
}

void TmuxSession::type_line(const std::string& line) {
  // Without -l, tmux would take a line such as "Up" for a key name; Enter is sent separately
  // because it must be one.
  tmux({"send-keys", "-t", "dev", "-l", line});
  tmux({"send-keys", "-t", "dev", "Enter"});
}

void TmuxSession::keys(const std::vector<std::string>& names) {
  std::vector<std::string> args = {"send-keys", "-t", "dev"};
  args.insert(args.end(), names.begin(), names.end());
  tmux(args);
}

void TmuxSession::text(const std::string& text) { tmux({"send-keys", "-t", "dev", "-l", text}); }

void TmuxSession::resize(std::uint16_t width, std::uint16_t height) {
  tmux({"resize-window", "-t", "dev", "-x", std::to_string(width), "-y", std::to_string(height)});
}

std::string TmuxSession::screen() const { return tmux({"capture-pane", "-p", "-t", "dev"}).out; }

namespace {
bool holds_all(const std::string& screen, const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (screen.find(t) == std::string::npos) return false;
  }
  return true;
}
bool holds_none(const std::string& screen, const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (screen.find(t) != std::string::npos) return false;
  }
  return true;
}
}  // namespace

bool TmuxSession::wait_for(const std::vector<std::string>& texts, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    last_ = screen();
    if (holds_all(last_, texts)) return true;
    // Checked after the capture, so even a zero deadline looks once.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Succeeds at once if the texts are not drawn yet, so wait for them to appear first.
bool TmuxSession::wait_without(const std::vector<std::string>& texts, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    last_ = screen();
    if (holds_none(last_, texts)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace e2e
