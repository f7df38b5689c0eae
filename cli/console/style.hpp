// Styled terminal text: bold, dim and a foreground colour, written as ANSI escapes only when
// standard output is a terminal that shows colours; otherwise the bare text. Thread rule: values
// are plain; the terminal check runs once per process.
#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace brisendal::console {

enum class Color : unsigned char { None, Black, Red, Green, Yellow, Blue, Magenta, Cyan, White };

// The decision behind colors_enabled(), with its inputs spelled out: a terminal whose TERM is set
// and not "dumb", and NO_COLOR unset or empty.
bool terminal_shows_colors(bool is_terminal, const char* term, const char* no_color);

// Whether standard output takes styles: decided at the first call and kept.
bool colors_enabled();

// A text with its style. Build with style("text").bold().magenta(); print it with fmt ("{}"),
// an ostream, str() or render().
class Styled {
 public:
  explicit Styled(std::string text) : text_(std::move(text)) {}

  Styled& bold() & { bold_ = true; return *this; }
  Styled&& bold() && { bold_ = true; return std::move(*this); }
  Styled& dim() & { dim_ = true; return *this; }
  Styled&& dim() && { dim_ = true; return std::move(*this); }
  Styled& color(Color c) & { color_ = c; return *this; }
  Styled&& color(Color c) && { color_ = c; return std::move(*this); }
  Styled&& red() && { return std::move(*this).color(Color::Red); }
  Styled&& green() && { return std::move(*this).color(Color::Green); }
  Styled&& yellow() && { return std::move(*this).color(Color::Yellow); }
  Styled&& blue() && { return std::move(*this).color(Color::Blue); }
  Styled&& magenta() && { return std::move(*this).color(Color::Magenta); }
  Styled&& cyan() && { return std::move(*this).color(Color::Cyan); }
  Styled&& white() && { return std::move(*this).color(Color::White); }

  const std::string& text() const { return text_; }
  // The text with escapes when `colors` is true, else the bare text.
  std::string render(bool colors) const;
  // The text as this process writes it to standard output.
  std::string str() const { return render(colors_enabled()); }

 private:
  std::string text_;
  bool bold_ = false;
  bool dim_ = false;
  Color color_ = Color::None;
};

inline Styled style(std::string text) { return Styled(std::move(text)); }

inline std::ostream& operator<<(std::ostream& out, const Styled& s) { return out << s.str(); }

}  // namespace brisendal::console

template <>
struct fmt::formatter<brisendal::console::Styled> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const brisendal::console::Styled& s, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(s.str(), ctx);
  }
};
