#include "cli/tui/events.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "cli/tui/events_decoder.hpp"

namespace brisendal::tui::events {
namespace {

using Clock = std::chrono::steady_clock;

// SIGWINCH: the handler counts and writes one byte into a process-wide pipe that is never
// closed, so a late signal can never write into a reused descriptor. Readers compare the count
// with the one they last saw; whichever reader is woken drains the pipe.
std::atomic<std::uint64_t> g_winch_count{0};
std::atomic<int> g_winch_read{-1};
std::atomic<int> g_winch_write{-1};
struct sigaction g_previous_winch {};

void on_winch(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  g_winch_count.fetch_add(1, std::memory_order_relaxed);
  if (const int fd = g_winch_write.load(std::memory_order_relaxed); fd >= 0) {
    const char byte = 0;
    [[maybe_unused]] const auto n = ::write(fd, &byte, 1);  // a full pipe is already awake
  }
  // Whoever handled the signal before keeps getting it.
  if ((g_previous_winch.sa_flags & SA_SIGINFO) != 0) {
    if (g_previous_winch.sa_sigaction != nullptr) g_previous_winch.sa_sigaction(sig, info, context);
  } else if (g_previous_winch.sa_handler != SIG_DFL && g_previous_winch.sa_handler != SIG_IGN) {
    g_previous_winch.sa_handler(sig);
  }
  errno = saved_errno;
}

// Creates the pipe and installs the handler once per process; the detail of a failure.
std::optional<std::string> install_winch_handler() {
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      failure = std::strerror(errno);
      return;
    }
    g_winch_read.store(fds[0]);
    g_winch_write.store(fds[1]);
    struct sigaction action {};
    action.sa_sigaction = on_winch;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGWINCH, &action, &g_previous_winch) != 0) failure = std::strerror(errno);
  });
  return failure;
}

void drain(int fd) {
  std::array<char, 64> sink{};
  while (::read(fd, sink.data(), sink.size()) > 0) {
  }
}

timespec to_timespec(Clock::duration d) {
  if (d < Clock::duration::zero()) d = Clock::duration::zero();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return timespec{static_cast<time_t>(s.count()), static_cast<long>(ns.count())};
}

}  // namespace

std::string EventError::to_string() const {
  switch (kind) {
    case Kind::Pipe:
      return "cannot create the terminal event pipe: " + detail;
    case Kind::Thread:
      return "cannot start the terminal event thread: " + detail;
  }
  return detail;
}

// The reader thread and the descriptors it waits on. Everything but the wake-up pipe's write end
// belongs to the thread while it runs.
class EventHandler::Reader {
 public:
  Reader(EventSourceOptions options, Clock::duration tick_rate,
         common::async::UnboundedSender<Event> sender, KeyTable keys, int wake_read, int wake_write)
      : options_(options),
        tick_rate_(tick_rate),
        sender_(std::move(sender)),
        decoder_(std::move(keys)),
        wake_read_(wake_read),
        wake_write_(wake_write),
        // Counted from here, so a resize between creation and the thread's start is reported.
        seen_winch_(g_winch_count.load(std::memory_order_relaxed)) {}

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  ~Reader() {
    stop();
    ::close(wake_read_);
    ::close(wake_write_);
  }

  void start() { thread_ = std::thread([this] { run(); }); }

  // Wakes the thread and waits for it to end.
  void stop() {
    if (!thread_.joinable()) return;
    const char byte = 0;
    while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

 private:
  enum class Wait { Input, Idle, Stop, Failed };

  void run() {
    last_tick_ = Clock::now();
    for (;;) {
      const Wait wait = wait_for_input();
      if (wait == Wait::Stop) return;
      if (!send_resize_if_signalled()) return;
      if (wait == Wait::Failed || (wait == Wait::Input && !read_input())) {
        // The terminal is gone or failing: wait out the tick rather than spin on it.
        if (wait_out_tick()) return;
      }
      if (decoder_.has_pending() && Clock::now() >= pending_deadline_) {
        decoder_.flush(events_);
      }
      if (!send_events()) return;
      if (Clock::now() - last_tick_ >= tick_rate_) {
        if (!sender_.send(Event{Event::Tick{}})) return;
        last_tick_ = Clock::now();
      }
    }
  }

  // Waits for input, a resize, the wake-up byte or the end of the tick (or of a pending Esc's
  // pause), whichever comes first.
  Wait wait_for_input() {
    const auto now = Clock::now();
    auto timeout = tick_rate_ - (now - last_tick_);
    if (decoder_.has_pending()) timeout = std::min(timeout, pending_deadline_ - now);
    std::array<pollfd, 3> fds{{{wake_read_, POLLIN, 0},
                               {g_winch_read.load(std::memory_order_relaxed), POLLIN, 0},
                               {options_.input_fd, POLLIN, 0}}};
    const timespec ts = to_timespec(timeout);
    const int rc = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
    if (rc < 0) return errno == EINTR ? Wait::Idle : Wait::Failed;
    if (fds[0].revents != 0) return Wait::Stop;
    if (fds[1].revents != 0) drain(fds[1].fd);
    if ((fds[2].revents & POLLNVAL) != 0) return Wait::Failed;
    if (fds[2].revents == 0) return Wait::Idle;
    // Readable, or hung up / in error (the read tells which). "Readable" with nothing to read
    // (taken by someone else, or a file at its end) must neither block in read() nor spin.
    int available = 0;
    if ((fds[2].revents & (POLLHUP | POLLERR)) == 0 &&
        ::ioctl(options_.input_fd, FIONREAD, &available) == 0 && available == 0) {
      return Wait::Failed;
    }
    return Wait::Input;
  }

  // Reads what the terminal has; false when the read fails or the terminal has closed.
  bool read_input() {
    std::array<char, 4096> buf{};
    const ssize_t n = ::read(options_.input_fd, buf.data(), buf.size());
    if (n > 0) {
      decoder_.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), events_);
      if (decoder_.has_pending()) pending_deadline_ = Clock::now() + options_.escape_delay;
      return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
  }

  // True when the handler is being dropped.
  bool wait_out_tick() {
    const auto remaining = tick_rate_ - (Clock::now() - last_tick_);
    pollfd wake{wake_read_, POLLIN, 0};
    const timespec ts = to_timespec(remaining);
    return ::ppoll(&wake, 1, &ts, nullptr) > 0;
  }

  bool send_resize_if_signalled() {
    const auto count = g_winch_count.load(std::memory_order_relaxed);
    if (count == seen_winch_) return true;
    seen_winch_ = count;
    winsize size{};
    if (::ioctl(options_.input_fd, TIOCGWINSZ, &size) != 0) return true;
    return sender_.send(Event{Event::Resize{size.ws_col, size.ws_row}});
  }

  bool send_events() {
    for (Event& event : events_) {
      if (!sender_.send(std::move(event))) return false;
    }
    events_.clear();
    return true;
  }

  EventSourceOptions options_;
  Clock::duration tick_rate_;
  common::async::UnboundedSender<Event> sender_;
  InputDecoder decoder_;
  int wake_read_;
  int wake_write_;
  std::thread thread_;
  // The thread's own state.
  std::uint64_t seen_winch_;
  Clock::time_point last_tick_;
  Clock::time_point pending_deadline_;
  std::vector<Event> events_;
};

common::Result<EventHandler, EventError> EventHandler::create(std::chrono::milliseconds tick_rate,
                                                              EventSourceOptions options) {
  if (auto failure = install_winch_handler()) {
    return common::Err(EventError{EventError::Kind::Pipe, *failure});
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return common::Err(EventError{EventError::Kind::Pipe, std::strerror(errno)});
  }
  auto [sender, receiver] = common::async::unbounded_channel<Event>();
  auto reader = std::make_unique<Reader>(options, tick_rate, sender,
                                         terminfo_keys(options.input_fd), wake[0], wake[1]);
  try {
    reader->start();
  } catch (const std::system_error& e) {
    return common::Err(EventError{EventError::Kind::Thread, e.what()});
  }
  return EventHandler(tick_rate, std::move(sender), std::move(receiver), std::move(reader));
}

EventHandler::EventHandler(std::chrono::milliseconds tick_rate,
                           common::async::UnboundedSender<Event> sender,
                           common::async::UnboundedReceiver<Event> receiver,
                           std::unique_ptr<Reader> reader)
    : tick_rate_(tick_rate),
      sender_(std::move(sender)),
      receiver_(std::move(receiver)),
      reader_(std::move(reader)) {}

EventHandler::EventHandler(EventHandler&&) noexcept = default;

EventHandler& EventHandler::operator=(EventHandler&& other) noexcept {
  if (this != &other) {
    reader_.reset();  // this handler's thread ends before its channel goes
    tick_rate_ = other.tick_rate_;
    sender_ = std::move(other.sender_);
    receiver_ = std::move(other.receiver_);
    reader_ = std::move(other.reader_);
  }
  return *this;
}

EventHandler::~EventHandler() { reader_.reset(); }

common::async::Task<std::optional<Event>> EventHandler::next() { co_return co_await receiver_.recv(); }

}  // namespace brisendal::tui::events
