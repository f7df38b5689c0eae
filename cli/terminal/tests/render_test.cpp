// Frames written to a terminal: only changed cells, colours as escape sequences, no control
// character from drawn text, the cursor hidden or placed, a full redraw after a resize.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "cli/terminal/ansi.hpp"
#include "cli/terminal/terminal.hpp"

namespace brisendal::tui::terminal {
namespace {

// A pipe whose read end collects what the terminal wrote.
class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int write_end() const { return fds_[1]; }
  std::string drain() {
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(TerminalRenderTest, SgrForStyles) {
  EXPECT_EQ(sgr(Style{}), "\x1b[0m");
  EXPECT_EQ(sgr(fg(Color::Cyan).with_bg(Color::Black).bold()), "\x1b[0;1;36;40m");
  EXPECT_EQ(sgr(fg(Color::DarkGray).underlined().with_bg(Color::White)), "\x1b[0;4;90;107m");
  EXPECT_EQ(sgr(fg(Color::Reset)), "\x1b[0m");
}

TEST(TerminalRenderTest, WritesOnlyWhatChanged) {
  Pipe pipe;
  Terminal term(pipe.write_end(), 10, 2);
  ASSERT_TRUE(term.draw([](Frame& f) { f.buffer().set_stringn(0, 0, "hello", 10, fg(Color::Red)); }));
  const std::string first = pipe.drain();
  EXPECT_EQ(first.substr(0, 14), "\x1b[0m\x1b[2J\x1b[1;1H");
  EXPECT_NE(first.find("\x1b[0;31mhello"), std::string::npos);
  EXPECT_EQ(first.substr(first.size() - 6), "\x1b[?25l");

  ASSERT_TRUE(term.draw([](Frame& f) {
    f.buffer().set_stringn(0, 0, "help!", 10, fg(Color::Red));
    f.set_cursor(4, 1);
  }));
  EXPECT_EQ(pipe.drain(), "\x1b[1;4H\x1b[0;31mp!\x1b[0m\x1b[2;5H\x1b[?25h");

  // The same frame again writes nothing but the cursor.
  ASSERT_TRUE(term.draw([](Frame& f) {
    f.buffer().set_stringn(0, 0, "help!", 10, fg(Color::Red));
    f.set_cursor(4, 1);
  }));
  EXPECT_EQ(pipe.drain(), "\x1b[2;5H\x1b[?25h");

  term.invalidate();
  ASSERT_TRUE(term.draw([](Frame&) {}));
  EXPECT_EQ(pipe.drain().substr(0, 8), "\x1b[0m\x1b[2J");
}

TEST(TerminalRenderTest, NoControlCharacterFromTextReachesTheTerminal) {
  Pipe pipe;
  Terminal term(pipe.write_end(), 30, 1);
  ASSERT_TRUE(term.draw([](Frame& f) {
    f.buffer().set_stringn(0, 0, "\x1b]0;owned\x07\x1b[31m\r\n\x9b" "2J\x08", 30, {});
  }));
  const std::string out = pipe.drain();
  // Strip the sequences the renderer itself writes; no ESC, BEL, CR, LF, BS or C1 CSI may remain.
  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\x1b') {
      std::size_t j = i + 2;
      while (j < out.size() && !(out[j] >= '@' && out[j] <= '~')) ++j;
      i = j;
      continue;
    }
    text += out[i];
  }
  for (const char c : text) {
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == '\x7f') << static_cast<int>(c);
  }
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(text.find("]0;owned"), std::string::npos);
}

TEST(TerminalRenderTest, WideCharactersAreFollowedByAnExplicitMove) {
  Pipe pipe;
  Terminal term(pipe.write_end(), 6, 1);
  ASSERT_TRUE(term.draw([](Frame& f) { f.buffer().set_stringn(0, 0, "🌸ab", 6, {}); }));
  const std::string out = pipe.drain();
  EXPECT_NE(out.find("🌸\x1b[1;3Hab"), std::string::npos) << out;

  // Symbols whose width terminals disagree on are followed by a move too; box drawing is not.
  Terminal narrow(pipe.write_end(), 8, 1);
  ASSERT_TRUE(narrow.draw([](Frame& f) { f.buffer().set_stringn(0, 0, "ℹab│─é", 8, {}); }));
  EXPECT_NE(pipe.drain().find("ℹ\x1b[1;2Hab│─é"), std::string::npos);
}

TEST(TerminalRenderTest, SizeComesFromTheTerminalAndIsBounded) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  struct Case {
    std::uint16_t cols, rows, want_cols, want_rows;
  };
  for (const Case c : {Case{100, 30, 100, 30}, Case{1, 1, 1, 1}, Case{65535, 65535, 65535, 64}}) {
    winsize ws{};
    ws.ws_col = c.cols;
    ws.ws_row = c.rows;
    ASSERT_EQ(::ioctl(slave, TIOCSWINSZ, &ws), 0);
    Terminal term(slave);
    const auto size = term.size();
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (Rect{0, 0, c.want_cols, c.want_rows}));
  }
  ::close(slave);
  ::close(master);
}

// A pseudo-terminal whose size the test sets; what is drawn on it is read from the master side.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave_, 0);
    termios modes{};
    ::tcgetattr(slave_, &modes);
    ::cfmakeraw(&modes);
    ::tcsetattr(slave_, TCSANOW, &modes);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    ::close(slave_);
    ::close(master_);
  }
  int slave() const { return slave_; }
  void resize(std::uint16_t cols, std::uint16_t rows) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ASSERT_EQ(::ioctl(slave_, TIOCSWINSZ, &ws), 0);
  }
  std::string drain() {
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(master_, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(TerminalRenderTest, ResizeRedrawsWholeAndSizeErrorsAreReported) {
  Pty pty;
  pty.resize(10, 2);
  Terminal term(pty.slave());
  const auto frame = [](Frame& f) {
    f.buffer().set_stringn(0, 0, "hello", f.area().width, {});
    f.buffer().set_stringn(0, 1, "world", f.area().width, {});
  };
  ASSERT_TRUE(term.draw(frame));
  EXPECT_EQ(pty.drain().substr(0, 8), "\x1b[0m\x1b[2J");
  // The same frame on the same size writes nothing but the cursor.
  ASSERT_TRUE(term.draw(frame));
  EXPECT_EQ(pty.drain(), "\x1b[?25l");
  // Resized (larger, then smaller): the screen is cleared and every cell written again.
  for (const auto& [cols, rows] : {std::pair<std::uint16_t, std::uint16_t>{12, 3}, {6, 2}}) {
    pty.resize(cols, rows);
    ASSERT_TRUE(term.draw(frame));
    const std::string out = pty.drain();
    EXPECT_EQ(out.substr(0, 8), "\x1b[0m\x1b[2J") << cols << "x" << rows;
    EXPECT_NE(out.find("hello"), std::string::npos) << out;
    EXPECT_NE(out.find("world"), std::string::npos) << out;
    EXPECT_EQ(term.last_frame().area(), (Rect{0, 0, cols, rows}));
  }

  Pipe pipe;
  // A pipe has no window size.
  Terminal real(pipe.write_end());
  const auto size = real.size();
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().kind, TerminalError::Kind::Size);
  EXPECT_FALSE(real.draw([](Frame&) {}));

  Terminal tiny(pipe.write_end(), 1, 1);
  ASSERT_TRUE(tiny.draw([](Frame& f) {
    f.buffer().set_stringn(0, 0, "日", 5, {});
    f.set_cursor(40, 40);
  }));
  // "日" does not fit one column; the cleared screen already shows the blank cell.
  EXPECT_EQ(pipe.drain(), "\x1b[0m\x1b[2J\x1b[1;1H\x1b[?25h");
}

TEST(TerminalRenderTest, WriteFailureIsAnErrorAndTheNextFrameIsWhole) {
  int broken[2];
  ASSERT_EQ(::pipe2(broken, O_CLOEXEC), 0);
  Terminal term(broken[1], 4, 1);
  ASSERT_TRUE(term.draw([](Frame& f) { f.buffer().set_stringn(0, 0, "abcd", 4, {}); }));
  // Writing to a pipe without a reader fails with EPIPE once SIGPIPE is ignored.
  ::close(broken[0]);
  ::signal(SIGPIPE, SIG_IGN);
  const auto drawn = term.draw([](Frame& f) { f.buffer().set_stringn(0, 0, "abce", 4, {}); });
  ASSERT_FALSE(drawn);
  EXPECT_EQ(drawn.error().kind, TerminalError::Kind::Write);
  EXPECT_EQ(drawn.error().to_string(), "cannot write to the terminal: Broken pipe");

  // The terminal's descriptor works again: the next frame clears the screen and writes every
  // cell, not only the one cell that differs from the last frame shown whole.
  Pipe working;
  ASSERT_GE(::dup2(working.write_end(), broken[1]), 0);
  ASSERT_TRUE(term.draw([](Frame& f) { f.buffer().set_stringn(0, 0, "abce", 4, {}); }));
  const std::string out = working.drain();
  EXPECT_EQ(out.substr(0, 8), "\x1b[0m\x1b[2J") << out;
  EXPECT_NE(out.find("abce"), std::string::npos) << out;
  ::close(broken[1]);
}

}  // namespace
}  // namespace brisendal::tui::terminal
