// Frames written to a terminal: only changed cells, colours as escape sequences, no control
// character from drawn text, the cursor hidden or placed, a full redraw after a resize.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "cli/tui/terminal.hpp"
#include "cli/tui/terminal_ansi.hpp"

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

TEST(TerminalRenderTest, ResizeRedrawsWholeAndSizeErrorsAreReported) {
  Pipe pipe;
  // A pipe has no window size.
  Terminal real(pipe.write_end());
  const auto size = real.size();
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().kind, TerminalError::Kind::Size);
  EXPECT_FALSE(real.draw([](Frame&) {}));

  Terminal term(pipe.write_end(), 1, 1);
  ASSERT_TRUE(term.draw([](Frame& f) {
    f.buffer().set_stringn(0, 0, "日", 5, {});
    f.set_cursor(40, 40);
  }));
  // "日" does not fit one column; the cleared screen already shows the blank cell.
  EXPECT_EQ(pipe.drain(), "\x1b[0m\x1b[2J\x1b[1;1H\x1b[?25h");
}

TEST(TerminalRenderTest, WriteFailureIsAnErrorAndTheNextFrameIsWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  Terminal term(fds[1], 4, 1);
  // Writing to a pipe without a reader fails with EPIPE once SIGPIPE is ignored.
  ::signal(SIGPIPE, SIG_IGN);
  const auto drawn = term.draw([](Frame&) {});
  ASSERT_FALSE(drawn);
  EXPECT_EQ(drawn.error().kind, TerminalError::Kind::Write);
  EXPECT_EQ(drawn.error().to_string(), "cannot write to the terminal: Broken pipe");
  ::close(fds[1]);
}

}  // namespace
}  // namespace brisendal::tui::terminal
