/*
 * Builds the start-up texts and animates a spinner on standard output. The text functions return
 * strings and leave the printing to their caller, while the spinner writes directly. Its drawing
 * runs in a detached coroutine that shares a mutex-guarded state with the Spinner object. Stopping
 * sets a flag there, and the coroutine ends by itself at its next tick.
 */
#include "cli/commands/preview/terminal.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "cli/commands/preview/console.hpp"
#include "cli/commands/preview/files.hpp"

namespace brisendal::commands::preview {

namespace {

std::string line(const console::Styled& text) { return "  " + text.str() + "\n"; }

std::string file_name(const std::filesystem::path& path) { return display_path(path.filename()); }

// Writes by length, since a view need not end in a null byte. The flush is needed because spinner
// text has no newline and could otherwise sit in the buffer.
void write_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Each frame takes several bytes in UTF-8, so the frames are strings, not chars. Eight of them at
// 100 ms make one turn in 0.8 seconds.
constexpr std::string_view k_frames[] = {"⠁", "⠂", "⠄", "⡀", "⢀", "⠠", "⠐", "⠈"};

}  // namespace

std::string banner_text(const PreviewArgs& args, const WorkingValues& values,
                        const site::manifest::Manifest& manifest,
                        const std::filesystem::path& bundle) {
  std::string out = std::string(ROCKET.text()) + " Starting preview server...\n";
  out += line(console::style("Port: " + std::to_string(args.port)).dim());
  out += line(console::style("Build: " + display_path(args.build_dir)).dim());
  out += line(console::style("Runtime: " + manifest.runtime).dim());
  out += line(console::style("Version: " + std::to_string(manifest.version)).dim());
  if (args.snapshot) {
    out += line(console::style("Snapshot: " + file_name(bundle) + " (V8 binary)").green());
  } else {
    out += line(console::style("Bundle: " + file_name(bundle) + " (JavaScript)").cyan());
  }
  out += line(console::style(std::string("Policy Mode: ") + (args.production_mode ? "Production" : "Development")).yellow());
  out += line(console::style("Memory Limit: " + std::to_string(values.memory_limit_mb) + "MB").dim());
  // Whole seconds lose nothing here, as the working value is a multiple of 1000: 60000 prints as
  // "60s".
  out += line(console::style("Request Timeout: " + std::to_string(values.request_timeout_ms / 1000) + "s").dim());
  out += line(console::style("Max RPS: " + std::to_string(values.max_rps)).dim());
  // The counts repeat the concurrency limits set in the development policy block and must be kept
  // in step with them.
  if (args.production_mode) {
    out += line(console::style("Isolation: Strict (1 req/worker)").yellow());
  } else {
    out += line(console::style("Isolation: Relaxed (5 req/worker)").green());
  }
  out += line(console::style("Request logging: ENABLED").cyan());
  out += "\n";
  return out;
}

std::string running_text(std::uint16_t port, std::string_view network_address) {
  const std::string port_text = std::to_string(port);
  std::string out = std::string(CHECK.text()) + " Preview server running!\n\n";
  out += "  Local:   " + console::style("http://localhost:" + port_text).green().bold().str() + "\n";
  out += "  Network: " + console::style("http://" + std::string(network_address) + ":" + port_text).green().str() + "\n";
  out += "\n";
  out += "  " + console::style("Press Ctrl+C to stop").dim().str() + "\n";
  out += "\n";
  return out;
}

// Owned jointly by the Spinner and its coroutine, so a tick that comes after the Spinner is
// destroyed still finds a valid object.
struct Spinner::State {
  std::mutex mutex;
  std::string message;  // guarded by mutex
  std::size_t frame = 0;  // guarded by mutex
  bool stopped = false;  // guarded by mutex
  bool drawn = false;  // guarded by mutex

  // Redraws the line; false once stopped.
  bool tick() {
    // The lock is held through the write as well. A stop therefore waits for a frame in progress,
    // and no later frame can appear over what the stop has written.
    std::lock_guard lock(mutex);
    if (stopped) return false;
    // Goes back to column one and erases the whole line first, so a shorter message leaves no tail
    // of the longer one before it.
    std::string text = "\r\x1b[2K" + console::style(std::string(k_frames[frame % std::size(k_frames)])).cyan().str() + " " + message;
    ++frame;
    drawn = true;
    write_out(text);
    return true;
  }
};

namespace {

common::async::Task<void> spin(std::shared_ptr<Spinner::State> state) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (state->tick()) {
    timer.expires_after(std::chrono::milliseconds(100));
    // as_tuple delivers a timer error as a value instead of throwing; it is ignored because tick()
    // alone decides whether to go on.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace

Spinner::Spinner(common::async::Executor executor, std::string message) {
  // Without a terminal the state stays null, which turns each of the other methods into a no-op.
  if (::isatty(STDOUT_FILENO) != 1) return;
  state_ = std::make_shared<State>();
  // Set without the lock, which is fine only because the coroutine has not been spawned yet.
  state_->message = std::move(message);
  boost::asio::co_spawn(executor, spin(state_), boost::asio::detached);
}

// Covers early returns during start-up: the last message stays visible. After finish_and_clear()
// this does nothing, since the first stop wins.
Spinner::~Spinner() { abandon(); }

void Spinner::set_message(std::string message) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // Nothing is drawn here; the new text shows at the next tick, about 100 ms later at most when
  // the executor is free.
  state_->message = std::move(message);
}

void Spinner::finish_and_clear() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->stopped) return;
  state_->stopped = true;
  // If no frame was drawn there is nothing to erase, and the escape codes are left out.
  if (state_->drawn) write_out("\r\x1b[2K");
}

void Spinner::abandon() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->stopped) return;
  state_->stopped = true;
  // The newline moves the cursor below the kept line, so an error message printed next starts on a
  // line of its own.
  if (state_->drawn) write_out("\n");
}

}  // namespace brisendal::commands::preview
