#include "cli/tui/events_decoder.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace brisendal::tui::events {
namespace {

using Name = KeyCode::Name;

constexpr char kEsc = '\x1b';
// A control sequence longer than this without its final byte is dropped, so noise cannot grow the
// buffer without end.
constexpr std::size_t kMaxSequence = 256;
constexpr std::string_view kPasteEnd = "\x1b[201~";

Event key(KeyCode code, std::uint8_t modifiers = KeyModifiers::kNone) {
  return Event{KeyEvent{code, KeyModifiers{modifiers}, KeyEventKind::Press, KeyEventState{}}};
}

// xterm's modifier parameter: 1 + (1 Shift, 2 Alt, 4 Control, 8 Meta).
std::uint8_t modifiers_from_param(unsigned param) {
  if (param < 2) return KeyModifiers::kNone;
  const unsigned bits = param - 1;
  std::uint8_t out = KeyModifiers::kNone;
  if (bits & 1U) out |= KeyModifiers::kShift;
  if (bits & 2U) out |= KeyModifiers::kAlt;
  if (bits & 4U) out |= KeyModifiers::kControl;
  if (bits & 8U) out |= KeyModifiers::kMeta;
  return out;
}

// The key of a single byte below 0x80.
Event ascii_key(unsigned char b) {
  switch (b) {
    case 0x00:
      return key(KeyCode::character(U' '), KeyModifiers::kControl);
    case '\t':
      return key(KeyCode::named(Name::Tab));
    case '\r':
    case '\n':
      return key(KeyCode::named(Name::Enter));
    case 0x08:
    case 0x7f:
      return key(KeyCode::named(Name::Backspace));
    case kEsc:
      return key(KeyCode::named(Name::Esc));
    default:
      break;
  }
  if (b >= 0x01 && b <= 0x1a) {
    return key(KeyCode::character(static_cast<char32_t>(U'a' + (b - 1))), KeyModifiers::kControl);
  }
  if (b >= 0x1c && b <= 0x1f) {
    return key(KeyCode::character(static_cast<char32_t>(U'4' + (b - 0x1c))),
               KeyModifiers::kControl);
  }
  return key(KeyCode::character(static_cast<char32_t>(b)));
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// One UTF-8 character at the front of `buf`: the bytes taken and the character (none for an
// invalid sequence, which takes one byte), or 0 when the character is incomplete.
std::pair<std::size_t, std::optional<char32_t>> decode_utf8(std::string_view buf) {
  const auto b0 = static_cast<unsigned char>(buf[0]);
  std::size_t len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, std::nullopt};
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= buf.size()) return {0, std::nullopt};
    const auto b = static_cast<unsigned char>(buf[i]);
    if (i == 1 ? (b < lo || b > hi) : !is_continuation(b)) return {1, std::nullopt};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {len, cp};
}

// A plain key (not Esc-led) at the front of `buf`: the bytes taken (0: incomplete).
std::size_t decode_plain(std::string_view buf, bool final, std::vector<Event>& out,
                         std::uint8_t extra_modifiers = KeyModifiers::kNone) {
  const auto b0 = static_cast<unsigned char>(buf[0]);
  std::optional<Event> event;
  std::size_t taken = 1;
  if (b0 < 0x80) {
    event = ascii_key(b0);
  } else {
    auto [len, cp] = decode_utf8(buf);
    if (len == 0) return final ? buf.size() : 0;  // a cut-off character is dropped at the end
    taken = len;
    if (cp) event = key(KeyCode::character(*cp));
  }
  if (event) {
    std::get<KeyEvent>(event->value).modifiers.bits |= extra_modifiers;
    out.push_back(*event);
  }
  return taken;
}

// The named key of "CSI <n> ~".
std::optional<KeyCode> tilde_key(unsigned n) {
  switch (n) {
    case 1:
    case 7:
      return KeyCode::named(Name::Home);
    case 2:
      return KeyCode::named(Name::Insert);
    case 3:
      return KeyCode::named(Name::Delete);
    case 4:
    case 8:
      return KeyCode::named(Name::End);
    case 5:
      return KeyCode::named(Name::PageUp);
    case 6:
      return KeyCode::named(Name::PageDown);
    default:
      break;
  }
  if (n >= 11 && n <= 15) return KeyCode::function(static_cast<std::uint8_t>(n - 10));
  if (n >= 17 && n <= 21) return KeyCode::function(static_cast<std::uint8_t>(n - 11));
  if (n == 23 || n == 24) return KeyCode::function(static_cast<std::uint8_t>(n - 12));
  return std::nullopt;
}

// The key of a CSI or SS3 sequence's final letter (arrows, Home, End, F1 to F4, keypad Enter).
std::optional<KeyCode> letter_key(char final) {
  switch (final) {
    case 'A':
      return KeyCode::named(Name::Up);
    case 'B':
      return KeyCode::named(Name::Down);
    case 'C':
      return KeyCode::named(Name::Right);
    case 'D':
      return KeyCode::named(Name::Left);
    case 'H':
      return KeyCode::named(Name::Home);
    case 'F':
      return KeyCode::named(Name::End);
    case 'M':
      return KeyCode::named(Name::Enter);
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return KeyCode::function(static_cast<std::uint8_t>(final - 'P' + 1));
    default:
      return std::nullopt;
  }
}

// Numeric parameters separated by ';' (an empty one is 0); values stop growing at 65535.
std::vector<unsigned> parse_params(std::string_view text) {
  std::vector<unsigned> params{0};
  for (char c : text) {
    if (c == ';') {
      params.push_back(0);
    } else if (c >= '0' && c <= '9') {
      params.back() = std::min(params.back() * 10 + static_cast<unsigned>(c - '0'), 65535U);
    }
  }
  return params;
}

std::uint16_t cell(unsigned one_based) {
  return static_cast<std::uint16_t>(one_based > 0 ? std::min(one_based - 1, 65535U) : 0);
}

// A mouse report's button code (SGR and X10 share it) as an event.
MouseEvent mouse_event(unsigned code, unsigned column, unsigned row, bool released) {
  MouseEvent m;
  m.column = cell(column);
  m.row = cell(row);
  if (code & 4U) m.modifiers.bits |= KeyModifiers::kShift;
  if (code & 8U) m.modifiers.bits |= KeyModifiers::kAlt;
  if (code & 16U) m.modifiers.bits |= KeyModifiers::kControl;
  const unsigned low = code & 3U;
  static constexpr MouseButton kButtons[] = {MouseButton::Left, MouseButton::Middle,
                                             MouseButton::Right, MouseButton::Left};
  m.button = kButtons[low];
  if (code & 64U) {
    static constexpr MouseEventKind kWheel[] = {MouseEventKind::ScrollUp, MouseEventKind::ScrollDown,
                                                MouseEventKind::ScrollLeft,
                                                MouseEventKind::ScrollRight};
    m.kind = kWheel[low];
  } else if (code & 32U) {
    m.kind = low == 3 ? MouseEventKind::Moved : MouseEventKind::Drag;
  } else if (released || low == 3) {
    m.kind = MouseEventKind::Up;
  } else {
    m.kind = MouseEventKind::Down;
  }
  return m;
}

}  // namespace

InputDecoder::InputDecoder(KeyTable keys) : keys_(std::move(keys)) {
  // Only Esc-led strings: single bytes are decoded the same way on every terminal.
  std::erase_if(keys_, [](const KeySequence& k) { return k.bytes.size() < 2 || k.bytes[0] != kEsc; });
}

void InputDecoder::feed(std::string_view bytes, std::vector<Event>& out) {
  buffer_.append(bytes);
  drain(false, out);
}

void InputDecoder::flush(std::vector<Event>& out) { drain(true, out); }

void InputDecoder::drain(bool final, std::vector<Event>& out) {
  std::size_t pos = 0;
  while (pos < buffer_.size()) {
    const std::string_view rest(buffer_.data() + pos, buffer_.size() - pos);
    const std::size_t taken = in_paste_ ? skip_paste(rest, final) : decode_one(rest, final, out);
    if (taken == 0) break;
    pos += taken;
  }
  buffer_.erase(0, pos);
}

std::size_t InputDecoder::skip_paste(std::string_view buf, bool final) {
  if (const auto end = buf.find(kPasteEnd); end != std::string_view::npos) {
    in_paste_ = false;
    return end + kPasteEnd.size();
  }
  // Keep only what may be the start of the end marker.
  const std::size_t keep = final ? 0 : std::min(buf.size(), kPasteEnd.size() - 1);
  if (final) in_paste_ = false;
  return buf.size() - keep;
}

std::size_t InputDecoder::decode_one(std::string_view buf, bool final, std::vector<Event>& out) {
  if (buf[0] == kEsc) return decode_escape(buf, final, out);
  return decode_plain(buf, final, out);
}

std::size_t InputDecoder::decode_escape(std::string_view buf, bool final,
                                        std::vector<Event>& out) {
  // The terminal description's own strings first; the longest match wins.
  const KeySequence* match = nullptr;
  bool maybe_longer = false;
  for (const KeySequence& k : keys_) {
    if (buf.starts_with(k.bytes)) {
      if (match == nullptr || k.bytes.size() > match->bytes.size()) match = &k;
    } else if (std::string_view(k.bytes).starts_with(buf)) {
      maybe_longer = true;
    }
  }
  if (maybe_longer && !final) return 0;
  if (match != nullptr) {
    out.push_back(key(match->code));
    return match->bytes.size();
  }

  if (buf.size() == 1) {
    if (!final) return 0;
    out.push_back(key(KeyCode::named(Name::Esc)));
    return 1;
  }
  if (buf[1] == '[' && (buf.size() > 2 || !final)) return decode_csi(buf, final, out);
  if (buf[1] == 'O' && (buf.size() > 2 || !final)) {
    if (buf.size() == 2) return 0;
    // SS3, with an optional modifier digit ("\eO5A").
    std::size_t i = 2;
    unsigned mod = 0;
    while (i < buf.size() && buf[i] >= '0' && buf[i] <= '9') mod = mod * 10 + (buf[i++] - '0');
    if (i >= buf.size()) return final ? buf.size() : 0;
    if (auto code = letter_key(buf[i])) out.push_back(key(*code, modifiers_from_param(mod)));
    return i + 1;
  }
  if (buf[1] == kEsc) {
    out.push_back(key(KeyCode::named(Name::Esc)));
    return 1;
  }
  // Alt as an Esc prefix.
  const std::size_t taken = decode_plain(buf.substr(1), final, out, KeyModifiers::kAlt);
  return taken == 0 ? 0 : taken + 1;
}

std::size_t InputDecoder::decode_csi(std::string_view buf, bool final, std::vector<Event>& out) {
  if (buf.size() == 2) return 0;
  // X10 mouse report: "\e[M" and three bytes of 32 plus button, column and row.
  if (buf[2] == 'M') {
    if (buf.size() < 6) return final ? buf.size() : 0;
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(buf[i]) - 32U; };
    if (static_cast<unsigned char>(buf[3]) >= 32) {
      out.push_back(Event{mouse_event(at(3), at(4), at(5), false)});
    }
    return 6;
  }
  // Parameter bytes, intermediate bytes, one final byte.
  std::size_t i = 2;
  while (i < buf.size() && buf[i] >= 0x30 && buf[i] <= 0x3f) ++i;
  const std::size_t params_end = i;
  while (i < buf.size() && buf[i] >= 0x20 && buf[i] <= 0x2f) ++i;
  if (i >= buf.size()) {
    if (!final && i < kMaxSequence) return 0;
    return buf.size();  // cut off or overlong: dropped
  }
  const char final_byte = buf[i];
  if (final_byte < 0x40 || final_byte > 0x7e) return i;  // malformed: dropped up to the stray byte
  const std::size_t taken = i + 1;
  const std::string_view params(buf.data() + 2, params_end - 2);
  const bool has_intermediates = params_end != i;

  if (!params.empty() && params[0] == '<' && !has_intermediates &&
      (final_byte == 'M' || final_byte == 'm')) {
    const auto p = parse_params(params.substr(1));
    if (p.size() == 3) out.push_back(Event{mouse_event(p[0], p[1], p[2], final_byte == 'm')});
    return taken;
  }
  // Private sequences and those with intermediates carry no key.
  if (has_intermediates || (!params.empty() && (params[0] < '0' || params[0] > ';'))) return taken;

  const auto p = parse_params(params);
  const std::uint8_t mods = p.size() > 1 ? modifiers_from_param(p[1]) : KeyModifiers::kNone;
  if (final_byte == '~') {
    if (p[0] == 200) {
      in_paste_ = true;  // a paste: dropped up to its end marker
    } else if (auto code = tilde_key(p[0])) {
      out.push_back(key(*code, mods));
    }
  } else if (final_byte == 'Z') {
    out.push_back(key(KeyCode::named(Name::BackTab), KeyModifiers::kShift | mods));
  } else if (final_byte != 'M') {  // "CSI M" is the mouse form above, not keypad Enter
    // 'I' and 'O' (focus gained and lost) and unknown finals give nothing.
    if (auto code = letter_key(final_byte)) out.push_back(key(*code, mods));
  }
  return taken;
}

}  // namespace brisendal::tui::events
