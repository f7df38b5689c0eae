// Prompts answered line by line through a pipe, and selection lists driven by keys on a
// pseudo-terminal.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "cli/console/prompt.hpp"

namespace brisendal::console {
namespace {

using ::testing::HasSubstr;

// A prompter whose answers are `input` (then the input ends) and whose drawing is kept.
class Piped {
 public:
  explicit Piped(const std::string& input) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    in_ = fds[0];
    out_ = ::memfd_create("prompt-output", 0);
    prompter_.emplace(in_, out_);
  }
  ~Piped() {
    ::close(in_);
    ::close(out_);
  }
  Prompter& operator*() { return *prompter_; }
  Prompter* operator->() { return &*prompter_; }
  std::string drawn() const {
    std::string out(static_cast<std::size_t>(::lseek(out_, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(out_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

 private:
  int in_ = -1;
  int out_ = -1;
  std::optional<Prompter> prompter_;
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PromptByLine, TextAnswers) {
  struct Case {
    std::string input;
    TextOptions options;
    std::string answer;
    std::size_t refusals;
  };
  TextOptions with_default;
  with_default.default_text = "demo";
  TextOptions empty_ok;
  empty_ok.allow_empty = true;
  TextOptions no_x;
  no_x.validate = [](const std::string& s) -> std::optional<std::string> {
    if (s.find('x') != std::string::npos) return std::string("Please enter a value");
    return std::nullopt;
  };
  const Case cases[] = {
      {"\n", with_default, "demo", 0},
      {"mine\n", with_default, "mine", 0},
      {"\n\nkey\n", {}, "key", 2},
      {"\n", empty_ok, "", 0},
      {" \n", {}, " ", 0},          // blanks are kept
      {"abc\r\n", {}, "abc", 0},    // a CRLF line end is not part of the answer
      {"last", {}, "last", 0},      // a final line without line end counts
      {"x1\nx2\nok\n", no_x, "ok", 2},
  };
  for (const auto& c : cases) {
    Piped p(c.input);
    auto answer = p->text(PromptStyle::Plain, "Key name", c.options);
    ASSERT_TRUE(answer.ok()) << c.input;
    EXPECT_EQ(*answer, c.answer) << c.input;
    EXPECT_EQ(count(p.drawn(), "Please enter a value"), c.refusals) << c.input;
  }
}

TEST(PromptByLine, StylesDrawTheQuestionAndDefault) {
  TextOptions options;
  options.default_text = "\"hello world\"";
  Piped plain("\n");
  ASSERT_TRUE(plain->text(PromptStyle::Plain, "Value (JSON)", options).ok());
  EXPECT_EQ(plain.drawn(), "Value (JSON) [\"hello world\"]: \n");
  Piped colorful("\n");
  ASSERT_TRUE(colorful->text(PromptStyle::Colorful, "Namespace", TextOptions{"demo", false, {}}).ok());
  EXPECT_THAT(colorful.drawn(), HasSubstr("? Namespace (demo) "));
  // An empty prompt text draws nothing before the answer.
  Piped bare("\n");
  ASSERT_TRUE(bare->text(PromptStyle::Plain, "", TextOptions{std::nullopt, true, {}}).ok());
  EXPECT_EQ(bare.drawn(), "\n");
  // Control characters in a prompt are drawn as visible escapes.
  Piped hostile("n\n");
  ASSERT_TRUE(hostile->confirm(PromptStyle::Plain, "Delete key '\x1b[2J'?").ok());
  EXPECT_EQ(hostile.drawn(), "Delete key '\\x1b[2J'? [y/n] \n");
}

TEST(PromptByLine, WholeNumbers) {
  const auto within_three = [](const std::uint64_t& n) -> std::optional<std::string> {
    if (n == 0 || n > 3) return std::string("Please enter a number between 1 and 3");
    return std::nullopt;
  };
  Piped p("x\n-1\n1.5\n+1\n\n0\n4\n99999999999999999999999\n 3 \n");
  auto n = p->number(PromptStyle::Plain, "Document number", within_three);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(count(p.drawn(), "Please enter a whole number"), 6u);
  EXPECT_EQ(count(p.drawn(), "Please enter a number between 1 and 3"), 2u);
}

TEST(PromptByLine, YesNoHasNoPresetAnswer) {
  const std::pair<std::string, bool> cases[] = {{"\nmaybe\nYES\n", true}, {"y\n", true}, {" No \n", false}, {"n\n", false}};
  for (const auto& [input, yes] : cases) {
    Piped p(input);
    auto answer = p->confirm(PromptStyle::Colorful, "Add a new key?");
    ASSERT_TRUE(answer.ok()) << input;
    EXPECT_EQ(*answer, yes) << input;
  }
  Piped asked_again("\n\ny\n");
  ASSERT_TRUE(asked_again->confirm(PromptStyle::Plain, "Sure?").ok());
  EXPECT_EQ(count(asked_again.drawn(), "Sure? [y/n]"), 3u);
}

TEST(PromptByLine, SelectByNumberOrText) {
  const std::vector<std::string> items = {"alpha", "beta", "← Back"};
  const std::pair<std::string, std::size_t> cases[] = {{"1\n", 0}, {"3\n", 2}, {"beta\n", 1}, {"← Back\n", 2}, {"0\n4\nzeta\n2\n", 1}};
  for (const auto& [input, index] : cases) {
    Piped p(input);
    auto chosen = p->select(PromptStyle::Colorful, "Select a key", items);
    ASSERT_TRUE(chosen.ok()) << input;
    EXPECT_EQ(*chosen, index) << input;
  }
  Piped listed("1\n");
  ASSERT_TRUE(listed->select(PromptStyle::Plain, "Select action", items).ok());
  EXPECT_THAT(listed.drawn(), HasSubstr("Select action:\n  1) alpha\n  2) beta\n  3) ← Back\n"));
  // Item texts from elsewhere cannot drive the terminal.
  Piped hostile("1\n");
  ASSERT_TRUE(hostile->select(PromptStyle::Plain, "Select a key", {"\x1b]0;owned\x07", "\x1b[2J"}).ok());
  EXPECT_THAT(hostile.drawn(), HasSubstr("  1) \\x1b]0;owned\\x07\n  2) \\x1b[2J\n"));
  EXPECT_EQ(hostile.drawn().find('\x1b'), std::string::npos);
}

TEST(PromptByLine, EndOfInputIsAnError) {
  Piped text("");
  auto a = text->text(PromptStyle::Plain, "Key name");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().kind, PromptError::Kind::InputEnded);
  EXPECT_EQ(a.error().to_string(), "input ended before an answer");
  // Refused answers and then the end: an error, not an endless loop.
  Piped number("x\n");
  EXPECT_FALSE(number->number(PromptStyle::Plain, "n").ok());
  Piped confirm("maybe\n");
  EXPECT_FALSE(confirm->confirm(PromptStyle::Plain, "Sure?").ok());
  Piped select("9\n");
  EXPECT_FALSE(select->select(PromptStyle::Plain, "Pick", {"a"}).ok());

  // No input at all.
  Prompter closed(1000, STDERR_FILENO);
  auto none = closed.text(PromptStyle::Plain, "Key name");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, PromptError::Kind::NoInput);
}

// A prompter on a pseudo-terminal: the test types on the other side.
class OnTerminal : public ::testing::Test {
 protected:
  OnTerminal() {
    winsize size{};
    size.ws_row = 10;
    size.ws_col = 40;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
    // Keys typed before a prompt switches modes must reach it as bytes: no line editing, no
    // signals, no echo of their own.
    ::tcgetattr(slave_, &before_);
    ::cfmakeraw(&before_);
    ::tcsetattr(slave_, TCSANOW, &before_);
  }
  ~OnTerminal() override {
    ::close(master_);
    ::close(slave_);
  }
  void type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  std::string screen() {
    std::string out;
    char chunk[4096];
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool same_mode() {
    termios after{};
    ::tcgetattr(slave_, &after);
    return after.c_lflag == before_.c_lflag && after.c_iflag == before_.c_iflag;
  }

  int master_ = -1;
  int slave_ = -1;
  termios before_{};
};

TEST_F(OnTerminal, ArrowKeysMarkAndEnterChooses) {
  std::vector<std::string> items;
  for (int i = 0; i < 30; ++i) items.push_back("key" + std::to_string(i));  // more than the window
  // Enter before any item is marked does nothing; down marks the first, up from there wraps to the
  // last, j and k move too.
  type("\r\x1b[B\x1b[A\x1b[A" "kkj" "\x1bOA\r");
  Prompter prompter(slave_, slave_);
  auto chosen = prompter.select(PromptStyle::Colorful, "Select a key", items);
  ASSERT_TRUE(chosen.ok()) << chosen.error().to_string();
  EXPECT_EQ(*chosen, 26u);
  const std::string drawn = screen();
  EXPECT_THAT(drawn, HasSubstr("Select a key"));
  EXPECT_THAT(drawn, HasSubstr("key26\n"));
  EXPECT_TRUE(same_mode());
}

TEST_F(OnTerminal, InterruptAndEndAreErrorsThatRestoreTheTerminal) {
  const std::pair<std::string, PromptError::Kind> cases[] = {
      {"\x1b[B\x03", PromptError::Kind::Interrupted}, {"\x04", PromptError::Kind::InputEnded}};
  for (const auto& [keys, kind] : cases) {
    type(keys);
    Prompter prompter(slave_, slave_);
    auto chosen = prompter.select(PromptStyle::Plain, "Pick", {"a", "b"});
    ASSERT_FALSE(chosen.ok());
    EXPECT_EQ(chosen.error().kind, kind);
    EXPECT_TRUE(same_mode());
    screen();
  }
}

TEST_F(OnTerminal, LinesAfterAListComeFromTheSameInput) {
  // Keys and the next answer arrive together: nothing typed ahead is lost.
  type("\x1b[B\r");
  Prompter prompter(slave_, slave_);
  auto chosen = prompter.select(PromptStyle::Plain, "Pick", {"a", "b"});
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(*chosen, 0u);
  type("typed\n");
  auto text = prompter.text(PromptStyle::Plain, "Key name");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "typed");
  EXPECT_THAT(screen(), HasSubstr("Pick: a\n"));
}

}  // namespace
}  // namespace brisendal::console
