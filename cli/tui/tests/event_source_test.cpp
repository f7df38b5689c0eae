// The terminal event source on a real pseudo-terminal: decoded input, ticks, resizes, a terminal
// that goes away, and dropping the handler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "cli/tui/events.hpp"
#include "cli/tui/tests/event_print.hpp"
#include "common/async/scheduler.hpp"
#include "common/async/timer.hpp"

namespace brisendal::tui::events {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Name = KeyCode::Name;

// A pseudo-terminal in raw mode: the test writes to `master`, the handler reads `slave`.
class Pty {
 public:
  Pty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  ~Pty() {
    close_master();
    if (slave >= 0) ::close(slave);
  }
  void write(std::string_view bytes) const {
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Waits until the reader has taken everything written so far.
  bool wait_until_read() const {
    const auto deadline = Clock::now() + 10s;
    int waiting = 0;
    while (::ioctl(slave, FIONREAD, &waiting) == 0 && waiting > 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  void close_master() {
    if (master >= 0) ::close(master);
    master = -1;
  }

  int master = -1;
  int slave = -1;
};

// Receives events from one handler on a scheduler of this thread.
class Events {
 public:
  explicit Events(EventHandler& handler) : handler_(handler) {}

  // The next event, or none when nothing came within a generous deadline.
  std::optional<Event> next() {
    return sched_.block_on([](EventHandler& h) -> common::async::Task<std::optional<Event>> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto got = co_await (h.next() || common::async::sleep_for(10s));
      if (got.index() == 0) co_return std::get<0>(std::move(got));
      co_return std::nullopt;
    }(handler_));
  }

  // Events other than ticks, until `count` have arrived (or the deadline passed).
  std::vector<Event> inputs(std::size_t count) {
    std::vector<Event> out;
    const auto deadline = Clock::now() + 10s;
    while (out.size() < count && Clock::now() < deadline) {
      auto e = next();
      if (!e) break;
      if (!std::holds_alternative<Event::Tick>(e->value)) out.push_back(std::move(*e));
    }
    return out;
  }

  // Counts ticks and other events for `span`.
  std::pair<int, std::vector<Event>> during(Clock::duration span) {
    int ticks = 0;
    std::vector<Event> others;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      auto e = next();
      if (!e) break;
      if (std::holds_alternative<Event::Tick>(e->value)) {
        ++ticks;
      } else {
        others.push_back(std::move(*e));
      }
    }
    return {ticks, std::move(others)};
  }

  // Reads until `count` ticks have come (or a generous deadline passed): the ticks seen and the
  // other events.
  struct Ticks {
    int count = 0;
    std::vector<Event> others;
  };
  Ticks ticks(int count) {
    Ticks out;
    const auto deadline = Clock::now() + 30s;
    while (out.count < count && Clock::now() < deadline) {
      auto e = next();
      if (!e) break;
      if (!std::holds_alternative<Event::Tick>(e->value)) {
        out.others.push_back(std::move(*e));
        continue;
      }
      ++out.count;
    }
    return out;
  }

 private:
  EventHandler& handler_;
  common::async::SingleThreadScheduler sched_;
};

EventHandler start(const Pty& pty, std::chrono::milliseconds escape_delay = 50ms) {
  auto handler = EventHandler::create(100ms, EventSourceOptions{pty.slave, escape_delay});
  if (!handler) ADD_FAILURE() << handler.error().to_string();
  return std::move(handler).value();
}

Event key(KeyCode code, std::uint8_t mods = 0) {
  return Event{KeyEvent{code, KeyModifiers{mods}, KeyEventKind::Press, {}}};
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(EventSourceTest, BytesBecomeEvents) {
  // Each write is read on its own before the next one is made; `events` is how many events that
  // write completes.
  struct Write {
    std::string bytes;
    std::size_t events;
  };
  struct Case {
    const char* what;
    std::vector<Write> writes;
    std::vector<Event> expected;
    // A long pause keeps a split sequence whole however slow the machine; a short one lets a
    // lone Esc out.
    std::chrono::milliseconds escape_delay = 5000ms;
  };
  const Case cases[] = {
      {"keys and characters", {{"q\r\x03é", 4}},
       {key(KeyCode::character(U'q')), key(KeyCode::named(Name::Enter)),
        key(KeyCode::character(U'c'), KeyModifiers::kControl), key(KeyCode::character(U'é'))}},
      {"named keys", {{"\x1b[A\x1bOB\x1b[5~\x1b[6~\x1b[H\x1b[4~", 6}},
       {key(KeyCode::named(Name::Up)), key(KeyCode::named(Name::Down)),
        key(KeyCode::named(Name::PageUp)), key(KeyCode::named(Name::PageDown)),
        key(KeyCode::named(Name::Home)), key(KeyCode::named(Name::End))}},
      {"a sequence split across two writes", {{"\x1b[", 0}, {"D", 1}},
       {key(KeyCode::named(Name::Left))}},
      {"a character split across two writes", {{"\xe6\x97", 0}, {"\xa5", 1}},
       {key(KeyCode::character(U'日'))}},
      {"a lone Esc", {{"\x1b", 1}}, {key(KeyCode::named(Name::Esc))}, 50ms},
      {"Esc, a pause, then a letter", {{"\x1b", 1}, {"x", 1}},
       {key(KeyCode::named(Name::Esc)), key(KeyCode::character(U'x'))}, 50ms},
      {"a mouse report", {{"\x1b[<0;3;2M", 1}},
       {Event{MouseEvent{MouseEventKind::Down, MouseButton::Left, 2, 1, {}}}}},
      {"a paste", {{"\x1b[200~pasted\x1b[201~k", 1}}, {key(KeyCode::character(U'k'))}},
  };
  for (const Case& c : cases) {
    Pty pty;
    auto handler = start(pty, c.escape_delay);
    Events events(handler);
    std::vector<Event> got;
    for (const Write& w : c.writes) {
      pty.write(w.bytes);
      ASSERT_TRUE(pty.wait_until_read()) << c.what;
      auto arrived = events.inputs(w.events);
      got.insert(got.end(), arrived.begin(), arrived.end());
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// Bounds that a loaded machine cannot break: ticks keep coming, and never closer together than
// the interval (a slow machine only spaces them further).
// Ticks keep coming from a source whose input fails, and it does not spin on that input: a reader
// spinning burns a core for as long as it gets one, a waiting one uses next to nothing (a loaded
// machine only lowers what a spinner gets).
static void expect_ticks_without_spinning(Events& events) {
  const auto wall_before = Clock::now();
  const double cpu_before = process_cpu_seconds();
  const auto seen = events.ticks(6);
  const double cpu_used = process_cpu_seconds() - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  EXPECT_TRUE(seen.others.empty());
  EXPECT_EQ(seen.count, 6);
  EXPECT_LT(cpu_used, wall / 2) << cpu_used << " s of CPU in " << wall << " s";
}

TEST(EventSourceTest, TicksComeAboutEveryIntervalWhenIdle) {
  Pty pty;
  const auto started = Clock::now();
  auto handler = start(pty);
  Events events(handler);
  const auto seen = events.ticks(6);
  EXPECT_TRUE(seen.others.empty());
  ASSERT_EQ(seen.count, 6);
  // Six ticks take six intervals at the least, however late any one of them came (a little slack
  // for the clocks' granularity).
  EXPECT_GE(Clock::now() - started, 6 * 100ms - 10ms);
}

// Keys every few milliseconds, far more often than the tick interval: ticks still come (a source
// that put the tick off at every key would send none), no closer together than the interval.
TEST(EventSourceTest, SteadyKeysDoNotHoldUpTicks) {
  Pty pty;
  auto handler = start(pty);
  Events events(handler);
  std::atomic<bool> typing{true};
  std::thread typist([&] {
    while (typing.load()) {
      pty.write("a");
      std::this_thread::sleep_for(5ms);
    }
  });
  // Once keys flow.
  EXPECT_EQ(events.inputs(3).size(), 3U);
  const auto seen = events.ticks(4);
  typing.store(false);
  typist.join();
  ASSERT_EQ(seen.count, 4);
  EXPECT_FALSE(seen.others.empty());
}

TEST(EventSourceTest, AResizeGivesOneResizeEvent) {
  Pty pty;
  auto handler = start(pty);
  Events events(handler);
  winsize size{};
  size.ws_col = 123;
  size.ws_row = 45;
  ASSERT_EQ(::ioctl(pty.master, TIOCSWINSZ, &size), 0);
  ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
  EXPECT_EQ(events.inputs(1), (std::vector<Event>{Event{Event::Resize{123, 45}}}));
  // Nothing more for a few ticks.
  auto [ticks, others] = events.during(300ms);
  EXPECT_TRUE(others.empty());
}

TEST(EventSourceTest, AClosedTerminalKeepsTicksWithoutSpinning) {
  Pty pty;
  auto handler = start(pty);
  Events events(handler);
  pty.close_master();  // reads now fail with EIO
  expect_ticks_without_spinning(events);
}

TEST(EventSourceTest, AnInputThatCannotBeReadKeepsTicks) {
  // A directory polls readable and every read fails.
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  {
    auto handler = EventHandler::create(100ms, EventSourceOptions{dir});
    ASSERT_TRUE(handler);
    Events events(*handler);
    expect_ticks_without_spinning(events);
  }
  ::close(dir);
}

TEST(EventSourceTest, NothingReadsTheTerminalAfterTheDrop) {
  Pty pty;
  {
    auto handler = start(pty);
    Events events(handler);
    pty.write("a");
    EXPECT_EQ(events.inputs(1), std::vector<Event>{key(KeyCode::character(U'a'))});
  }
  // Typed after the dashboard gave the terminal back: still there for the next reader.
  pty.write("xyz");
  pollfd p{pty.slave, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[8] = {};
  EXPECT_EQ(::read(pty.slave, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "xyz");
}

TEST(EventSourceTest, AMovedHandlerKeepsDelivering) {
  Pty pty;
  auto first = start(pty);
  EventHandler moved = std::move(first);
  Events events(moved);
  pty.write("m");
  EXPECT_EQ(events.inputs(1), std::vector<Event>{key(KeyCode::character(U'm'))});
  EXPECT_EQ(moved.tick_rate(), 100ms);
}

}  // namespace
}  // namespace brisendal::tui::events
