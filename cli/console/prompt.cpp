/*
 * Asks questions on one descriptor and reads the answers from another. The line-based questions
 * share one pattern: draw the prompt, take a line from the InputReader, check it, then return or
 * print a refusal and ask again, so they end only on an accepted answer or a read error. select()
 * uses single keys on a terminal that can enter raw mode, otherwise a numbered list answered by
 * line. Prompts and items pass through printable() for display, while returned answers do not.
 */
#include "cli/console/prompt.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "cli/console/emoji.hpp"
#include "cli/console/style.hpp"
#include "cli/console/text.hpp"

namespace brisendal::console {
namespace {

std::string trim(std::string_view s) { return boost::algorithm::trim_copy_if(std::string(s), boost::is_any_of(" \t")); }

// Accepts digits only, with spaces or tabs around them: " 42 " gives 42, while "-1", "+5", "1.5"
// and an empty line give nothing.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  const std::string trimmed = trim(text);
  text = trimmed;
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits beyond 64 bits, such as 18446744073709551616, make from_chars report out of range and
  // are refused, not cut.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The terminal in raw mode for as long as the object lives: keys arrive one by one, unechoed,
// Ctrl+C as a byte; the previous mode comes back on every path.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    // Without ISIG, Ctrl+C raises no signal, so the caller must handle its byte. Output flags are
    // left as they were, so "\n" keeps its usual effect when drawing.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    // With ICRNL off, Enter arrives as "\r"; with IXON off, Ctrl+S and Ctrl+Q are ordinary bytes.
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  ~RawMode() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

enum class Key { None, Up, Down, Home, End, Enter, Interrupt, EndOfInput };

Key key_of(unsigned char b) {
  switch (b) {
    case '\r': case '\n': return Key::Enter;
    case 0x03: return Key::Interrupt;
    case 0x04: return Key::EndOfInput;
    // 0x10 and 0x0e are Ctrl+P and Ctrl+N, which move like k and j.
    case 'k': case 0x10: return Key::Up;
    case 'j': case 0x0e: case '\t': return Key::Down;
    default: return Key::None;
  }
}

// Reads one key press; escape sequences of the cursor keys are read whole.
PromptResult<Key> read_key(InputReader& input) {
  auto b = input.byte();
  if (!b) return common::Err(std::move(b).error());
  if (*b != 0x1b) return key_of(*b);
  auto next = input.byte();
  if (!next) return common::Err(std::move(next).error());
  if (*next != '[' && *next != 'O') return key_of(*next);
  // CSI or SS3: parameters, then one final byte.
  for (;;) {
    auto c = input.byte();
    if (!c) return common::Err(std::move(c).error());
    // Bytes below 0x40 are skipped as parameters: in ESC [ 1 ; 5 A the loop passes "1;5" and stops
    // at "A", giving Up. An unknown sequence such as ESC [ 3 ~ is consumed whole, so its tail is
    // not taken for key presses.
    if (*c >= 0x40 && *c <= 0x7e) {
      switch (*c) {
        case 'A': return Key::Up;
        case 'B': return Key::Down;
        case 'H': return Key::Home;
        case 'F': return Key::End;
        default: return Key::None;
      }
    }
  }
}

struct WindowSize {
  std::size_t rows = 24;
  std::size_t columns = 80;
};

WindowSize window_size(int fd) {
  winsize ws{};
  WindowSize out;
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0) {
    if (ws.ws_row > 0) out.rows = ws.ws_row;
    if (ws.ws_col > 0) out.columns = ws.ws_col;
  }
  return out;
}

}  // namespace

// Input and output are judged apart: terminal_ follows the input descriptor and decides echo
// handling and key selection, while colors_ follows the output descriptor.
Prompter::Prompter(int in_fd, int out_fd)
    : input_(in_fd),
      out_fd_(out_fd),
      terminal_(::isatty(in_fd) == 1),
      colors_(terminal_shows_colors(::isatty(out_fd) == 1, std::getenv("TERM"), std::getenv("NO_COLOR"))),
      emoji_(emoji_enabled()) {}

// Prompts go to standard error, so they stay out of a redirected standard output.
Prompter::Prompter() : Prompter(STDIN_FILENO, STDERR_FILENO) {}

void Prompter::write(std::string_view text) {
  // The command's own lines come first.
  std::fflush(stdout);
  // A write may take only part of the text, so the rest is sent in further rounds.
  while (!text.empty()) {
    const ssize_t n = ::write(out_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to draw: the answers are still read
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// With prompt "Name" and hint "[x]" the plain form is "Name [x]: " and the colorful one "? Name
// [x] › ". In the plain form an empty prompt drops the colon, and with no hint either, nothing is
// printed.
void Prompter::ask(PromptStyle style, std::string_view prompt, std::string_view hint) {
  const std::string shown = printable(prompt);
  if (style == PromptStyle::Colorful) {
    std::string line = Styled("?").yellow().bold().render(colors()) + " " +
                       Styled(shown).bold().render(colors());
    if (!hint.empty()) line += " " + Styled(std::string(hint)).dim().render(colors());
    line += " " + Styled(emoji_ ? "›" : ">").dim().render(colors()) + " ";
    write(line);
    return;
  }
  std::string line = shown;
  if (!hint.empty()) line += (line.empty() ? "" : " ") + std::string(hint);
  if (!shown.empty()) line += ":";
  if (!line.empty()) line += " ";
  write(line);
}

void Prompter::refuse(PromptStyle style, std::string_view message) {
  if (style == PromptStyle::Colorful) {
    write(Styled(std::string(emoji_ ? "✘ " : "x ") + std::string(message)).red().render(colors()) + "\n");
  } else {
    write(fmt::format("error: {}\n", message));
  }
}

PromptResult<std::string> Prompter::text(PromptStyle style, std::string_view prompt, const TextOptions& options) {
  std::string hint;
  if (options.default_text) {
    const std::string shown = printable(*options.default_text);
    hint = style == PromptStyle::Colorful ? "(" + shown + ")" : "[" + shown + "]";
  }
  for (;;) {
    ask(style, prompt, hint);
    auto line = input_.line();
    if (!terminal_) write("\n");  // a terminal echoed the answer and its line end
    if (!line) return common::Err(std::move(line).error());
    std::string answer = std::move(line).value();
    if (answer.empty()) {
      if (options.default_text) {
        // The default runs through validate like a typed answer, so a refused default asks again.
        answer = *options.default_text;
      } else if (!options.allow_empty) {
        refuse(style, "Please enter a value");
        continue;
      }
    }
    if (options.validate) {
      if (auto refusal = options.validate(answer)) {
        refuse(style, *refusal);
        continue;
      }
    }
    return answer;
  }
}

PromptResult<std::uint64_t> Prompter::number(PromptStyle style, std::string_view prompt,
                                             const Validator<std::uint64_t>& validate) {
  for (;;) {
    ask(style, prompt, {});
    auto line = input_.line();
    if (!terminal_) write("\n");
    if (!line) return common::Err(std::move(line).error());
    const auto value = whole_number(*line);
    if (!value) {
      refuse(style, "Please enter a whole number");
      continue;
    }
    if (validate) {
      if (auto refusal = validate(*value)) {
        refuse(style, *refusal);
        continue;
      }
    }
    return *value;
  }
}

PromptResult<bool> Prompter::confirm(PromptStyle style, std::string_view prompt) {
  const std::string hint = style == PromptStyle::Colorful ? "(y/n)" : "[y/n]";
  for (;;) {
    // ask() would put a colon after the hint; written here, "Continue?" shows as "Continue? [y/n]
    // ".
    if (style == PromptStyle::Plain) {
      write(printable(prompt) + " " + hint + " ");
    } else {
      ask(style, prompt, hint);
    }
    auto line = input_.line();
    if (!terminal_) write("\n");
    if (!line) return common::Err(std::move(line).error());
    // Case and outer blanks are ignored, so " YES " is a yes. There is no default: an empty line
    // is asked again.
    const std::string answer = boost::algorithm::to_lower_copy(trim(*line));
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    refuse(style, "Please answer y or n");
  }
}

PromptResult<std::size_t> Prompter::select(PromptStyle style, std::string_view prompt,
                                           const std::vector<std::string>& items) {
  // Rejected up front, because the key loop computes items.size() - 1, which would wrap to a huge
  // index.
  if (items.empty()) return common::Err(PromptError{PromptError::Kind::NoInput, "nothing to choose from"});
  if (terminal_) {
    // raw must outlive the call, since its destructor restores the terminal once the list is done.
    // If raw mode cannot be set, the line form takes over.
    RawMode raw(input_.fd());
    if (raw.active()) return select_by_keys(style, prompt, items);
  }
  return select_by_line(style, prompt, items);
}

PromptResult<std::size_t> Prompter::select_by_line(PromptStyle style, std::string_view prompt,
                                                   const std::vector<std::string>& items) {
  std::string list;
  for (std::size_t i = 0; i < items.size(); ++i) list += fmt::format("  {}) {}\n", i + 1, printable(items[i]));
  if (style == PromptStyle::Colorful) {
    write(Styled("?").yellow().bold().render(colors()) + " " +
          Styled(printable(prompt)).bold().render(colors()) + "\n" + list);
  } else {
    write(printable(prompt) + ":\n" + list);
  }
  const std::string range = fmt::format("Please enter a number between 1 and {}", items.size());
  for (;;) {
    ask(style, "Choose", fmt::format("1-{}", items.size()));
    auto line = input_.line();
    if (!terminal_) write("\n");
    if (!line) return common::Err(std::move(line).error());
    // The number is tried before the names: with items "2" and "1" the answer "2" picks the second
    // one. The lower bound keeps 0 from wrapping when 1 is subtracted.
    if (const auto n = whole_number(*line); n && *n >= 1 && *n <= items.size()) return *n - 1;
    // A name must match the raw item exactly, blanks and case included; among duplicates the first
    // wins.
    const auto named = std::find(items.begin(), items.end(), *line);
    if (named != items.end()) return static_cast<std::size_t>(named - items.begin());
    refuse(style, range);
  }
}

PromptResult<std::size_t> Prompter::select_by_keys(PromptStyle style, std::string_view prompt,
                                                   const std::vector<std::string>& items) {
  const bool colorful = style == PromptStyle::Colorful;
  const std::string shown_prompt = printable(prompt);
  std::optional<std::size_t> marked;  // no item is marked until an arrow key is pressed
  std::size_t top = 0;                // first item in the window
  std::size_t drawn = 0;              // lines drawn last time, the cursor below them

  const auto draw = [&] {
    const WindowSize size = window_size(out_fd_);
    // Two rows are kept back, for the prompt line and the row the cursor rests on: 24 rows and 50
    // items give a window of 22. A tiny terminal still gets one item.
    const std::size_t window = std::max<std::size_t>(1, std::min(items.size(), size.rows > 2 ? size.rows - 2 : 1));
    if (marked) {
      // Scrolls just far enough to keep the mark in view: with window 22 and top 0, marking item
      // 22 gives top 22 + 1 - 22 = 1.
      if (*marked < top) top = *marked;
      if (*marked >= top + window) top = *marked + 1 - window;
    }
    std::string out;
    if (drawn > 0) out += fmt::format("\r\x1b[{}A\x1b[J", drawn);
    if (colorful) {
      out += Styled("?").yellow().bold().render(colors()) + " " +
             Styled(shown_prompt).bold().render(colors()) + " " +
             Styled(emoji_ ? "›" : ">").dim().render(colors()) + "\n";
    } else {
      out += shown_prompt + ":\n";
    }
    // Keeps room for the two-character pointer or indent plus one spare column: 80 columns leave
    // 77 for the item.
    const std::size_t width = size.columns > 3 ? size.columns - 3 : 1;
    for (std::size_t i = top; i < top + window; ++i) {
      const std::string item = fit_to(printable(items[i]), width);
      if (marked == i) {
        const std::string pointer = colorful ? (emoji_ ? "❯ " : "> ") : "> ";
        out += colorful ? Styled(pointer + item).cyan().render(colors()) : pointer + item;
      } else {
        out += "  " + item;
      }
      out += "\n";
    }
    drawn = window + 1;
    write(out);
  };

  write("\x1b[?25l");
  // Its destructor brings the cursor back on every return below, errors included, and before the
  // caller restores the terminal mode.
  struct ShowCursor {
    Prompter* self;
    ~ShowCursor() { self->write("\x1b[?25h"); }
  } show_cursor{this};

  draw();
  for (;;) {
    auto key = read_key(input_);
    if (!key) return common::Err(std::move(key).error());
    const std::size_t last = items.size() - 1;
    switch (*key) {
      // Moves wrap around: with three items Up goes from 0 to 2 and Down from 2 to 0. With no mark
      // yet, Up starts at the last item and Down at the first.
      case Key::Up: marked = !marked || *marked == 0 ? last : *marked - 1; break;
      case Key::Down: marked = !marked || *marked == last ? 0 : *marked + 1; break;
      case Key::Home: marked = 0; break;
      case Key::End: marked = last; break;
      case Key::Interrupt: return common::Err(PromptError{PromptError::Kind::Interrupted, {}});
      case Key::EndOfInput: return common::Err(PromptError{PromptError::Kind::InputEnded, {}});
      case Key::Enter:
        if (marked) {
          std::string out = fmt::format("\r\x1b[{}A\x1b[J", drawn);
          const std::string chosen = printable(items[*marked]);
          if (colorful) {
            out += Styled(emoji_ ? "✔" : "v").green().render(colors()) + " " +
                   Styled(shown_prompt).bold().render(colors()) + " " + Styled(emoji_ ? "·" : "-").dim().render(colors()) +
                   " " + Styled(chosen).green().render(colors()) + "\n";
          } else {
            out += shown_prompt + ": " + chosen + "\n";
          }
          write(out);
          return *marked;
        }
        // Enter without a mark is ignored, and continue skips the redraw because nothing changed.
        continue;
      case Key::None: continue;
    }
    draw();
  }
}

}  // namespace brisendal::console
