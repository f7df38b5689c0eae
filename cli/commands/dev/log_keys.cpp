/*
 * Turns a key into changes of the App's log view state. While search_mode is on, each key goes to
 * the search line; otherwise it scrolls, toggles or filters. Scrolling and following are tied
 * together through log_scroll, an offset that is 0 at the followed end and grows upwards.
 */
#include "cli/commands/dev/log_keys.hpp"

#include <cstdint>
#include <limits>

#include <unicode/utf8.h>

namespace brisendal::commands::dev {
namespace {

using tui::events::KeyCode;
using Name = KeyCode::Name;

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max()
                                                         : a + b;
}

std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Appends `c` as UTF-8; a value that is not a Unicode scalar value is left out.
void append_utf8(std::string& out, char32_t c) {
  std::uint8_t bytes[U8_MAX_LENGTH];
  std::int32_t length = 0;
  UBool invalid = false;
  U8_APPEND(bytes, length, U8_MAX_LENGTH, static_cast<UChar32>(c), invalid);
  if (!invalid) out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

// Removes the last character (all its UTF-8 bytes).
void pop_utf8(std::string& text) {
  // U8_BACK_1 moves end back to the start of the last character: "aé" holds 3 bytes, end goes from
  // 3 to 1, and "a" remains.
  auto end = static_cast<std::int32_t>(text.size());
  if (end == 0) return;
  U8_BACK_1(reinterpret_cast<const std::uint8_t*>(text.data()), 0, end);
  text.resize(static_cast<std::size_t>(end));
}

void search_key(tui::app::App& app, KeyCode key) {
  switch (key.name) {
    case Name::Char:
      append_utf8(app.search_query, key.ch);
      // The cursor is a byte offset, not a character count, and editing happens only at the end of
      // the query.
      app.search_cursor = app.search_query.size();
      break;
    case Name::Backspace:
      if (app.search_cursor > 0) {
        pop_utf8(app.search_query);
        app.search_cursor = app.search_query.size();
      }
      break;
    // Enter keeps the query and stops following, so new lines do not move the view off the
    // matches; Esc drops the query and leaves following as it was.
    case Name::Enter:
      app.search_mode = false;
      app.follow_logs = false;
      break;
    case Name::Esc:
      app.search_mode = false;
      app.search_query.clear();
      app.search_cursor = 0;
      break;
    default:
      break;
  }
}

void scroll_up(tui::app::App& app, std::size_t rows) {
  app.log_scroll = saturating_add(app.log_scroll, rows);
  app.follow_logs = false;
}

// Reaching the bottom resumes following. With 10 rows, an offset of 7 or 10 becomes 0 and
// following starts, while 11 becomes 1 and follow_logs stays as it was.
void scroll_down(tui::app::App& app, std::size_t rows) {
  if (app.log_scroll <= rows) app.follow_logs = true;
  app.log_scroll = saturating_sub(app.log_scroll, rows);
}

void view_char(tui::app::App& app, char32_t c) {
  switch (c) {
    case U'k':
      scroll_up(app, 1);
      break;
    case U'j':
      scroll_down(app, 1);
      break;
    case U'f':
    case U'F':
      app.follow_logs = !app.follow_logs;
      if (app.follow_logs) app.log_scroll = 0;
      break;
    case U't':
    case U'T':
      app.show_timestamps = !app.show_timestamps;
      break;
    case U'c':
    case U'C':
      app.logs.clear();
      app.search_query.clear();
      break;
    case U'x':
    case U'X':
      app.search_query.clear();
      break;
    case U'/':
      app.search_mode = true;
      app.search_query.clear();
      app.search_cursor = 0;
      break;
    case U'+':
      app.min_level = tui::logger::level_up(app.min_level);
      break;
    case U'-':
      app.min_level = tui::logger::level_down(app.min_level);
      break;
    default:
      break;
  }
}

void view_key(tui::app::App& app, KeyCode key) {
  switch (key.name) {
    case Name::Char:
      view_char(app, key.ch);
      break;
    case Name::Up:
      scroll_up(app, 1);
      break;
    case Name::Down:
      scroll_down(app, 1);
      break;
    case Name::PageUp:
      scroll_up(app, 10);
      break;
    case Name::PageDown:
      scroll_down(app, 10);
      break;
    case Name::Home:
      // Adds the count to the present offset instead of setting it: 5 with 200 filtered lines
      // gives 205. Code reading log_scroll must expect values beyond the last line.
      scroll_up(app, app.filtered_log_count());
      break;
    case Name::End:
      app.log_scroll = 0;
      app.follow_logs = true;
      break;
    default:
      break;
  }
}

}  // namespace

void handle_log_keys(tui::app::App& app, KeyCode key) {
  if (app.search_mode) {
    search_key(app, key);
  } else {
    view_key(app, key);
  }
}

}  // namespace brisendal::commands::dev
