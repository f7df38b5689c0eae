// Reading key strings from the terminfo database. Kept apart: <term.h> defines macros named after
// every capability.
#include <curses.h>
#include <term.h>

#include "cli/tui/events_decoder.hpp"

namespace brisendal::tui::events {
namespace {

using Name = KeyCode::Name;

struct Capability {
  const char* name;
  KeyCode code;
};

constexpr Capability kCapabilities[] = {
    {"kcuu1", KeyCode::named(Name::Up)},       {"kcud1", KeyCode::named(Name::Down)},
    {"kcub1", KeyCode::named(Name::Left)},     {"kcuf1", KeyCode::named(Name::Right)},
    {"khome", KeyCode::named(Name::Home)},     {"kend", KeyCode::named(Name::End)},
    {"kpp", KeyCode::named(Name::PageUp)},     {"knp", KeyCode::named(Name::PageDown)},
    {"kich1", KeyCode::named(Name::Insert)},   {"kdch1", KeyCode::named(Name::Delete)},
    {"kcbt", KeyCode::named(Name::BackTab)},   {"kf1", KeyCode::function(1)},
    {"kf2", KeyCode::function(2)},             {"kf3", KeyCode::function(3)},
    {"kf4", KeyCode::function(4)},             {"kf5", KeyCode::function(5)},
    {"kf6", KeyCode::function(6)},             {"kf7", KeyCode::function(7)},
    {"kf8", KeyCode::function(8)},             {"kf9", KeyCode::function(9)},
    {"kf10", KeyCode::function(10)},           {"kf11", KeyCode::function(11)},
    {"kf12", KeyCode::function(12)},
};

KeyTable read_keys() {
  KeyTable keys;
  for (const Capability& cap : kCapabilities) {
    const char* s = tigetstr(cap.name);
    if (s == nullptr || s == reinterpret_cast<const char*>(-1) || s[0] != '\x1b' || s[1] == '\0') {
      continue;
    }
    keys.push_back(KeySequence{s, cap.code});
  }
  return keys;
}

}  // namespace

KeyTable terminfo_keys(int fd) {
  // The drawing library's description when it has loaded one; otherwise a description loaded
  // for this look-up only and released again.
  if (cur_term != nullptr) return read_keys();
  int status = 0;
  if (setupterm(nullptr, fd, &status) != OK) return {};
  KeyTable keys = read_keys();
  TERMINAL* loaded = set_curterm(nullptr);
  del_curterm(loaded);
  return keys;
}

}  // namespace brisendal::tui::events
