// Terminal input as events for the dashboard loop: keys, mouse reports, resizes and a periodic
// tick. EventHandler reads the terminal on a thread of its own and hands events over an unbounded
// channel; next() is awaited by one consumer. The reader never calls the drawing library.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/async/channel.hpp"
#include "common/async/task.hpp"
#include "common/result.hpp"

namespace brisendal::tui::events {

// A key: a character or a named key.
struct KeyCode {
  enum class Name : std::uint8_t {
    Char,  // `ch` holds the character (a Unicode scalar value)
    Backspace,
    Enter,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Tab,
    BackTab,  // Shift+Tab
    Delete,
    Insert,
    F,  // function key `f` (1 to 12)
    Null,
    Esc,
  };

  Name name = Name::Null;
  char32_t ch = 0;
  std::uint8_t f = 0;

  static constexpr KeyCode character(char32_t c) { return KeyCode{Name::Char, c, 0}; }
  static constexpr KeyCode named(Name n) { return KeyCode{n, 0, 0}; }
  static constexpr KeyCode function(std::uint8_t n) { return KeyCode{Name::F, 0, n}; }

  bool is_char() const { return name == Name::Char; }
  bool is_char(char32_t c) const { return name == Name::Char && ch == c; }
  bool operator==(const KeyCode&) const = default;
};

// Modifier keys held with a key or mouse event (bit set).
struct KeyModifiers {
  static constexpr std::uint8_t kNone = 0;
  static constexpr std::uint8_t kShift = 1 << 0;
  static constexpr std::uint8_t kControl = 1 << 1;
  static constexpr std::uint8_t kAlt = 1 << 2;
  static constexpr std::uint8_t kSuper = 1 << 3;
  static constexpr std::uint8_t kHyper = 1 << 4;
  static constexpr std::uint8_t kMeta = 1 << 5;

  std::uint8_t bits = kNone;

  bool contains(std::uint8_t flags) const { return (bits & flags) == flags; }
  bool operator==(const KeyModifiers&) const = default;
};

// Every key the reader decodes is a Press: no terminal protocol that reports repeats or releases
// is turned on. The receiver still checks the kind.
enum class KeyEventKind : std::uint8_t { Press, Repeat, Release };

// Extra state a terminal may report with a key (bit set); the reader reports none.
struct KeyEventState {
  static constexpr std::uint8_t kNone = 0;
  static constexpr std::uint8_t kKeypad = 1 << 0;
  static constexpr std::uint8_t kCapsLock = 1 << 1;
  static constexpr std::uint8_t kNumLock = 1 << 2;

  std::uint8_t bits = kNone;
  bool operator==(const KeyEventState&) const = default;
};

struct KeyEvent {
  KeyCode code;
  KeyModifiers modifiers;
  KeyEventKind kind = KeyEventKind::Press;
  KeyEventState state;
  bool operator==(const KeyEvent&) const = default;
};

enum class MouseButton : std::uint8_t { Left, Middle, Right };

enum class MouseEventKind : std::uint8_t {
  Down,
  Up,
  Drag,
  Moved,
  ScrollDown,
  ScrollUp,
  ScrollLeft,
  ScrollRight,
};

// A mouse report; `column` and `row` count from 0. `button` is meaningful for Down, Up and Drag.
struct MouseEvent {
  MouseEventKind kind = MouseEventKind::Moved;
  MouseButton button = MouseButton::Left;
  std::uint16_t column = 0;
  std::uint16_t row = 0;
  KeyModifiers modifiers;
  bool operator==(const MouseEvent&) const = default;
};

struct Event {
  using Key = KeyEvent;
  using Mouse = MouseEvent;
  // The terminal's new size in character cells.
  struct Resize {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool operator==(const Resize&) const = default;
  };
  struct Tick {
    bool operator==(const Tick&) const = default;
  };

  std::variant<Key, Mouse, Resize, Tick> value;
  bool operator==(const Event&) const = default;
};

// Why an EventHandler could not start.
struct EventError {
  enum class Kind {
    Pipe,    // the wake-up pipe could not be made
    Thread,  // the reader thread could not be started
  };
  Kind kind = Kind::Thread;
  std::string detail;  // the system's text

  // "cannot create the terminal event pipe: {detail}" or "cannot start the terminal event
  // thread: {detail}".
  std::string to_string() const;
};

// Where the reader reads; the dashboard uses the defaults.
struct EventSourceOptions {
  int input_fd = 0;  // the terminal (standard input); the caller keeps it open
  // How long a lone Esc waits for the rest of a sequence before it counts as the Esc key.
  std::chrono::milliseconds escape_delay{50};
};

class EventHandler {
 public:
  // Starts the reader thread on the terminal with a tick every `tick_rate`.
  static common::Result<EventHandler, EventError> create(std::chrono::milliseconds tick_rate,
                                                         EventSourceOptions options = {});

  EventHandler(EventHandler&&) noexcept;
  EventHandler& operator=(EventHandler&&) noexcept;
  // Wakes the reader thread and waits for it to end, so nothing reads the terminal afterwards.
  ~EventHandler();

  // The next event in arrival order; nullopt only for a closed channel, which the handler's own
  // sender rules out while it exists.
  common::async::Task<std::optional<Event>> next();

  std::chrono::milliseconds tick_rate() const { return tick_rate_; }

  class Reader;

 private:
  EventHandler(std::chrono::milliseconds tick_rate, common::async::UnboundedSender<Event> sender,
               common::async::UnboundedReceiver<Event> receiver, std::unique_ptr<Reader> reader);

  std::chrono::milliseconds tick_rate_;
  common::async::UnboundedSender<Event> sender_;
  common::async::UnboundedReceiver<Event> receiver_;
  std::unique_ptr<Reader> reader_;
};

}  // namespace brisendal::tui::events
