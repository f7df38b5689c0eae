// Terminal bytes to key and mouse events, without a terminal.
#include <gtest/gtest.h>

#include "cli/tui/events_decoder.hpp"
#include "cli/tui/tests/event_print.hpp"

namespace brisendal::tui::events {
namespace {

using Name = KeyCode::Name;
// Feeds byte strings to InputDecoder and compares the events that come out, with each chunk
// playing the part of one read. The table, the split sequences and the key table go through
// decode(), which uses a new decoder per call and requires that nothing stays pending. Expected
// events come from the small builders key(), named(), ch() and mouse(). The tests of pending bytes
// and of endless noise drive a decoder directly, because they check its state between calls. A
// flush settles bytes that could still have begun something longer.
constexpr std::uint8_t kShift = KeyModifiers::kShift;
constexpr std::uint8_t kCtrl = KeyModifiers::kControl;
constexpr std::uint8_t kAlt = KeyModifiers::kAlt;

// Expected keys are always presses; release and repeat kinds do not occur in these tests.
Event key(KeyCode code, std::uint8_t mods = 0) {
  return Event{KeyEvent{code, KeyModifiers{mods}, KeyEventKind::Press, {}}};
}
Event named(Name n, std::uint8_t mods = 0) { return key(KeyCode::named(n), mods); }
Event ch(char32_t c, std::uint8_t mods = 0) { return key(KeyCode::character(c), mods); }
// Column and row count from 0, while the reports in the byte strings count from 1: "10;5" is
// expected as 9, 4.
Event mouse(MouseEventKind kind, MouseButton button, std::uint16_t col, std::uint16_t row,
            std::uint8_t mods = 0) {
  return Event{MouseEvent{kind, button, col, row, KeyModifiers{mods}}};
}

// Runs the chunks through one decoder, so state carries over from chunk to chunk. With flush off,
// the pending check proves that the last byte completed its sequence by itself; with flush on, it
// proves that the flush left nothing behind.
std::vector<Event> decode(std::initializer_list<std::string_view> chunks, bool flush = true,
                          KeyTable keys = {}) {
  InputDecoder decoder(std::move(keys));
  std::vector<Event> out;
  for (auto chunk : chunks) decoder.feed(chunk, out);
  if (flush) decoder.flush(out);
  EXPECT_FALSE(decoder.has_pending());
  return out;
}

struct Case {
  const char* what;
  // A std::string rather than a C string, since Ctrl+Space is a single NUL byte and has to be
  // built with an explicit length.
  std::string bytes;
  std::vector<Event> events;
};

TEST(InputDecoderTest, BytesToEvents) {
  // Modifier parameters are one more than their bits: in "1;5A" 5 - 1 = 4 is Ctrl, 2 gives Shift
  // and 3 gives Alt. A mouse code mixes button and flags: 18 is 2 for the right button plus 16 for
  // Ctrl, 32 marks motion and 64 the wheel. The button comes from the two low bits even for the
  // wheel, so 65 is expected with Middle; 35 has 3 there and is expected as Moved with Left. In
  // the X10 form the position bytes are offset by 33: '!' is column 0 and '"' is row 1.
  const Case cases[] = {
      {"letters", "aZ", {ch(U'a'), ch(U'Z')}},
      {"Enter as CR and LF", "\r\n", {named(Name::Enter), named(Name::Enter)}},
      {"Tab", "\t", {named(Name::Tab)}},
      {"Backspace both ways", "\x7f\x08", {named(Name::Backspace), named(Name::Backspace)}},
      {"Ctrl+C", "\x03", {ch(U'c', kCtrl)}},
      {"Ctrl+A and Ctrl+Z", "\x01\x1a", {ch(U'a', kCtrl), ch(U'z', kCtrl)}},
      {"Ctrl+Space", std::string("\0", 1), {ch(U' ', kCtrl)}},
      {"UTF-8", "é日😀", {ch(U'é'), ch(U'日'), ch(U'😀')}},
      {"invalid UTF-8 skipped", "\xff" "a\xc0\xaf" "b\xed\xa0\x80" "c", {ch(U'a'), ch(U'b'), ch(U'c')}},
      {"CSI arrows", "\x1b[A\x1b[B\x1b[C\x1b[D",
       {named(Name::Up), named(Name::Down), named(Name::Right), named(Name::Left)}},
      {"SS3 arrows", "\x1bOA\x1bOD", {named(Name::Up), named(Name::Left)}},
      {"Home forms", "\x1b[H\x1b[1~\x1bOH\x1b[7~",
       {named(Name::Home), named(Name::Home), named(Name::Home), named(Name::Home)}},
      {"End forms", "\x1b[F\x1b[4~\x1bOF\x1b[8~",
       {named(Name::End), named(Name::End), named(Name::End), named(Name::End)}},
      {"PageUp and PageDown", "\x1b[5~\x1b[6~", {named(Name::PageUp), named(Name::PageDown)}},
      {"Insert and Delete", "\x1b[2~\x1b[3~", {named(Name::Insert), named(Name::Delete)}},
      {"Shift+Tab", "\x1b[Z", {named(Name::BackTab, kShift)}},
      {"function keys", "\x1bOP\x1b[15~\x1b[24~",
       {key(KeyCode::function(1)), key(KeyCode::function(5)), key(KeyCode::function(12))}},
      {"modified arrows", "\x1b[1;5A\x1b[1;2D\x1b[5;3~",
       {named(Name::Up, kCtrl), named(Name::Left, kShift), named(Name::PageUp, kAlt)}},
      {"Alt as Esc prefix", "\x1bx\x1b\r", {ch(U'x', kAlt), named(Name::Enter, kAlt)}},
      {"Alt with UTF-8", "\x1b\xc3\xa9", {ch(U'é', kAlt)}},
      {"lone Esc at the end", "\x1b", {named(Name::Esc)}},
      {"two Escs", "\x1b\x1b", {named(Name::Esc), named(Name::Esc)}},
      {"Esc then an arrow", "\x1b\x1b[A", {named(Name::Esc), named(Name::Up)}},
      {"cut-off CSI at the end is Alt+[", "\x1b[", {ch(U'[', kAlt)}},
      {"focus reports dropped", "\x1b[I\x1b[Oa", {ch(U'a')}},
      {"bracketed paste dropped", "x\x1b[200~pasted \x1b[A text\x1b[201~y", {ch(U'x'), ch(U'y')}},
      {"private and unknown CSI dropped", "\x1b[?1;2c\x1b[99~\x1b[1 q" "a", {ch(U'a')}},
      {"SGR mouse press and release", "\x1b[<0;10;5M\x1b[<0;10;5m",
       {mouse(MouseEventKind::Down, MouseButton::Left, 9, 4),
        mouse(MouseEventKind::Up, MouseButton::Left, 9, 4)}},
      {"SGR mouse right button with Ctrl", "\x1b[<18;1;1M",
       {mouse(MouseEventKind::Down, MouseButton::Right, 0, 0, kCtrl)}},
      {"SGR wheel", "\x1b[<64;3;4M\x1b[<65;3;4M",
       {mouse(MouseEventKind::ScrollUp, MouseButton::Left, 2, 3),
        mouse(MouseEventKind::ScrollDown, MouseButton::Middle, 2, 3)}},
      {"SGR drag and move", "\x1b[<32;5;6M\x1b[<35;7;8M",
       {mouse(MouseEventKind::Drag, MouseButton::Left, 4, 5),
        mouse(MouseEventKind::Moved, MouseButton::Left, 6, 7)}},
      {"SGR huge coordinates held", "\x1b[<0;999999;0M",
       {mouse(MouseEventKind::Down, MouseButton::Left, 65534, 0)}},
      {"SGR wrong arity dropped", "\x1b[<0;1M" "a", {ch(U'a')}},
      {"X10 mouse", "\x1b[M !\"", {mouse(MouseEventKind::Down, MouseButton::Left, 0, 1)}},
  };
  // Each string arrives as one chunk followed by a flush. The flush is what turns a trailing Esc
  // into the Esc key and a cut-off "\x1b[" into Alt+[.
  for (const Case& c : cases) {
    EXPECT_EQ(decode({c.bytes}), c.events) << c.what;
  }
}

// No call here flushes, so each event must come out as soon as its last byte is fed, and no chunk
// boundary may release an early Esc or Alt+[.
TEST(InputDecoderTest, SequencesSplitAcrossReads) {
  const std::vector<Event> up{named(Name::Up)};
  EXPECT_EQ(decode({"\x1b", "[A"}, false), up);
  EXPECT_EQ(decode({"\x1b[", "A"}, false), up);
  EXPECT_EQ(decode({"\x1b[1;", "5", "A"}, false), std::vector<Event>{named(Name::Up, kCtrl)});
  EXPECT_EQ(decode({"\xe6", "\x97", "\xa5"}, false), std::vector<Event>{ch(U'日')});
  // The cut falls inside a number: "1" and "0" must join to column 10, which is 9 counted from 0.
  EXPECT_EQ(decode({"\x1b[<0;1", "0;5M"}, false),
            std::vector<Event>{mouse(MouseEventKind::Down, MouseButton::Left, 9, 4)});
  // Both the pasted text and the end marker are cut. The "\x1b[2" at the end of a chunk has to be
  // kept until "01~" completes the marker, or the paste would never end and the final b would be
  // lost.
  EXPECT_EQ(decode({"a\x1b[200~ab", "c\x1b[2", "01~b"}, false), (std::vector<Event>{ch(U'a'), ch(U'b')}));
}

TEST(InputDecoderTest, PendingBytesWaitForMoreOrForAFlush) {
  InputDecoder decoder;
  std::vector<Event> out;
  // A lone Esc may be the key or the start of a sequence, so feed reports nothing and leaves the
  // choice to the next bytes or the flush.
  decoder.feed("\x1b", out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(decoder.has_pending());
  decoder.flush(out);
  EXPECT_EQ(out, std::vector<Event>{named(Name::Esc)});

  // A cut-off character is dropped by the flush.
  out.clear();
  // The first two of the three bytes of 日. Unlike the Esc above, they have no meaning of their
  // own, so the flush yields no event.
  decoder.feed("\xe6\x97", out);
  EXPECT_TRUE(decoder.has_pending());
  decoder.flush(out);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(decoder.has_pending());
}

TEST(InputDecoderTest, EndlessNoiseNeverGrowsTheBuffer) {
  // An overlong control sequence is dropped; what follows is input again.
  InputDecoder decoder;
  std::vector<Event> out;
  decoder.feed("\x1b[", out);
  // 100,000 parameter digits without a final byte. The decoder has to give up on the sequence on
  // its own, as no flush is called.
  for (int i = 0; i < 1000; ++i) decoder.feed(std::string(100, '1'), out);
  EXPECT_FALSE(decoder.has_pending());
  decoder.feed("a", out);
  ASSERT_FALSE(out.empty());
  // Only the last event is compared, because digits arriving after the sequence was given up may
  // count as typed characters.
  EXPECT_EQ(out.back(), ch(U'a'));

  // An unfinished paste keeps only what may begin its end marker.
  InputDecoder paste;
  out.clear();
  paste.feed("\x1b[200~", out);
  // Pasted text gives no events however long it runs, and the end marker must still be recognised
  // after 100,000 bytes of it.
  for (int i = 0; i < 1000; ++i) paste.feed(std::string(100, 'p'), out);
  paste.feed("\x1b[201~b", out);
  EXPECT_EQ(out, std::vector<Event>{ch(U'b')});
}

TEST(InputDecoderTest, TerminalDescriptionKeysComeFirst) {
  // A console that sends "\e[[A" for F1 and a made-up string for Home.
  const KeyTable keys{{"\x1b[[A", KeyCode::function(1)}, {"\x1b[@h", KeyCode::named(Name::Home)},
                      {"\x7f", KeyCode::named(Name::Delete)}};  // single bytes are not taken
  // The table adds to the built-in sequences: "\x1b[A" is not in it and still gives Up. The entry
  // for "\x7f" has no effect, so that byte stays Backspace and does not become Delete.
  EXPECT_EQ(decode({"\x1b[[A\x1b[@h\x7f\x1b[A"}, true, keys),
            (std::vector<Event>{key(KeyCode::function(1)), named(Name::Home),
                                named(Name::Backspace), named(Name::Up)}));
  // "\x1b[[" is the beginning of a table entry, so the decoder must hold it across the read until
  // the "A" arrives.
  EXPECT_EQ(decode({"\x1b[[", "A"}, false, keys), std::vector<Event>{key(KeyCode::function(1))});
}

}  // namespace
}  // namespace brisendal::tui::events
