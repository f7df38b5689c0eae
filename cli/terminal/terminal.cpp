#include "cli/terminal/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "cli/terminal/ansi.hpp"

namespace brisendal::tui::terminal {
namespace {

// How long one write may wait for a terminal that takes no output.
constexpr int kWriteWaitMs = 10'000;

// Most cells a frame draws: a terminal reporting a size beyond any real screen gets a frame cut to
// this many cells instead of an allocation of gigabytes.
constexpr std::uint32_t kMaxCells = 1u << 22;

}  // namespace

std::string TerminalError::to_string() const {
  const char* what = kind == Kind::Size ? "cannot read the terminal size" : "cannot write to the terminal";
  if (error_number == 0) return what;
  return fmt::format("{}: {}", what, std::strerror(error_number));
}

Terminal::Terminal(int fd) : fd_(fd) {}

Terminal::Terminal(int fd, std::uint16_t width, std::uint16_t height)
    : fd_(fd), fixed_size_(Rect{0, 0, width, height}) {}

common::Result<Rect, TerminalError> Terminal::size() const {
  if (fixed_size_) return *fixed_size_;
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0) return common::Err(TerminalError{TerminalError::Kind::Size, errno});
  std::uint16_t rows = ws.ws_row;
  if (ws.ws_col > 0 && std::uint32_t{ws.ws_col} * rows > kMaxCells) {
    rows = static_cast<std::uint16_t>(kMaxCells / ws.ws_col);
  }
  return Rect{0, 0, ws.ws_col, rows};
}

common::Result<void, TerminalError> Terminal::draw(const std::function<void(Frame&)>& render) {
  auto area = size();
  if (!area) return common::Err(area.error());
  if (next_.area() != *area) next_.resize(*area);
  else next_.reset();

  Frame frame(next_);
  render(frame);

  out_.clear();
  if (!shown_valid_ || shown_.area() != *area) {
    // Start from a blank screen: what it showed before is unknown or of another size.
    out_ += "\x1b[0m\x1b[2J";
    shown_.resize(*area);
  }
  append_diff(shown_, next_, out_);
  append_cursor(frame.cursor(), *area, out_);
  auto written = write_all(out_);
  if (!written) {
    // Part of the frame may be on screen: draw the next one whole.
    shown_valid_ = false;
    return written;
  }
  std::swap(shown_, next_);
  shown_valid_ = true;
  return {};
}

common::Result<void, TerminalError> Terminal::write_all(const std::string& bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, kWriteWaitMs);
      if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
      return common::Err(TerminalError{TerminalError::Kind::Write, ready == 0 ? ETIMEDOUT : errno});
    }
    return common::Err(TerminalError{TerminalError::Kind::Write, n < 0 ? errno : EIO});
  }
  return {};
}

}  // namespace brisendal::tui::terminal
