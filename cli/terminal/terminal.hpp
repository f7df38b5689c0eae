// The terminal a dashboard draws on: owns the screen's output, keeps the last frame shown and
// draws each new frame from a callback into a fresh buffer, then writes only the cells that
// changed (a resize redraws everything). It changes no terminal mode: raw mode, the alternate
// screen and mouse capture belong to the caller. Thread rule: one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "cli/terminal/buffer.hpp"
#include "cli/terminal/frame.hpp"

namespace brisendal::tui::terminal {

struct TerminalError {
  enum class Kind : std::uint8_t {
    Size,   // the terminal's size could not be read
    Write,  // the frame could not be written
  };
  Kind kind = Kind::Write;
  int error_number = 0;  // errno of the failed call; 0 when there was none

  // "cannot read the terminal size: {strerror}" or "cannot write to the terminal: {strerror}".
  std::string to_string() const;
};

class Terminal {
 public:
  // Draws on the terminal behind `fd` (not owned, never closed); its size is read before each frame.
  explicit Terminal(int fd);
  // Draws as though the terminal had `width` columns and `height` rows, whatever `fd` is.
  Terminal(int fd, std::uint16_t width, std::uint16_t height);

  // The whole screen (columns and rows, at 0, 0); a reported size beyond 4,194,304 cells is cut
  // to that many.
  common::Result<Rect, TerminalError> size() const;

  // Draws one frame: `render` fills an empty buffer of the screen's size through the frame, then
  // the changed cells and the cursor (hidden unless the frame set it) are written in one go.
  common::Result<void, TerminalError> draw(const std::function<void(Frame&)>& render);

  // Forgets what the screen shows: the next frame clears it and writes every cell (after something
  // else wrote to the terminal).
  void invalidate() { shown_valid_ = false; }

  // The last frame written.
  const Buffer& last_frame() const { return shown_; }

 private:
  common::Result<void, TerminalError> write_all(const std::string& bytes) const;

  int fd_;
  std::optional<Rect> fixed_size_;
  Buffer shown_;
  Buffer next_;
  bool shown_valid_ = false;
  std::string out_;
};

}  // namespace brisendal::tui::terminal
