// Turns the bytes a terminal sends into key and mouse events: terminfo's key strings, the usual
// xterm forms (CSI and SS3 keys, SGR and X10 mouse reports), UTF-8 characters, Ctrl+letter, Alt
// as an Esc prefix. Bytes that may start a longer sequence wait for more or for flush(). Thread
// rule: one decoder per reader thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/events.hpp"

namespace brisendal::tui::events {

// A key string as a terminal description lists it, with the key it stands for.
struct KeySequence {
  std::string bytes;
  KeyCode code;
};
using KeyTable = std::vector<KeySequence>;

// The named keys the current terminal description knows (arrows, Home, End, PageUp, PageDown,
// Insert, Delete, Shift+Tab, F1 to F12), only those that begin with Esc; empty when the terminal
// has no description. Reads the terminfo database; call it before the reader starts.
KeyTable terminfo_keys(int fd);

class InputDecoder {
 public:
  explicit InputDecoder(KeyTable keys = {});

  // Decodes every complete sequence of what has arrived so far into `out`. Focus reports and
  // bracketed pastes are dropped; bytes that form no key are skipped.
  void feed(std::string_view bytes, std::vector<Event>& out);
  // True while bytes wait that may begin a longer sequence (an Esc, part of a CSI or of a UTF-8
  // character).
  bool has_pending() const { return !buffer_.empty(); }
  // Decodes what waits as it is: a lone Esc is the Esc key, Esc and a character is Alt+character.
  void flush(std::vector<Event>& out);

 private:
  // Decodes one event from the front of buffer_; the bytes taken, or 0 when more must arrive
  // (never 0 when `final`).
  std::size_t decode_one(std::string_view buf, bool final, std::vector<Event>& out);
  std::size_t decode_escape(std::string_view buf, bool final, std::vector<Event>& out);
  std::size_t decode_csi(std::string_view buf, bool final, std::vector<Event>& out);
  std::size_t skip_paste(std::string_view buf, bool final);
  void drain(bool final, std::vector<Event>& out);

  KeyTable keys_;
  std::string buffer_;
  bool in_paste_ = false;
};

}  // namespace brisendal::tui::events
