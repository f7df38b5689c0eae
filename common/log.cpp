#include "common/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <utility>

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

#include <cstdio>

namespace common::log {
namespace {

// Every logger writes through this one sink, which hands each line to the sink installed now.
// A logger's own sink list is set once, when it is made, so a sink can be installed while other
// threads log; a thread may still be writing a line to the sink it replaced, so every sink once
// installed is kept for the life of the process (in practice one or two, plus tests' captures).
class RouteSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    spdlog::sinks::sink* target = target_.load(std::memory_order_acquire);
    if (target->should_log(msg.level)) target->log(msg);
  }
  void flush() override { target_.load(std::memory_order_acquire)->flush(); }
  void set_pattern(const std::string& pattern) override {
    target_.load(std::memory_order_acquire)->set_pattern(pattern);
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    target_.load(std::memory_order_acquire)->set_formatter(std::move(formatter));
  }
  void route_to(spdlog::sinks::sink* target) { target_.store(target, std::memory_order_release); }

 private:
  std::atomic<spdlog::sinks::sink*> target_{nullptr};
};

struct Registry {
  std::mutex mu;
  std::vector<Directive> directives;  // guarded by mu
  spdlog::sink_ptr sink;              // guarded by mu: where the route sink sends lines
  std::vector<spdlog::sink_ptr> kept;  // guarded by mu: every sink ever installed
  const std::shared_ptr<RouteSink> route = std::make_shared<RouteSink>();
  spdlog::sink_ptr console[2];  // guarded by mu: stderr's and stdout's, made on first use
  std::vector<std::shared_ptr<spdlog::logger>> loggers;  // guarded by mu
  bool quiet = false;
  bool capturing = false;
  spdlog::level::level_enum capture_level = spdlog::level::trace;
};

// A console stream (stdout or stderr) that loggers on many threads share without queueing behind
// each other's writes: a line is formatted into the pending text under a short lock; the thread
// that finds no write in progress becomes the writer and writes and flushes the pending text,
// again and again until none is left, outside the lock. A line logged meanwhile is written by
// that writer before it stops (its own call may return first), and lines keep the order in which
// they were logged. The level is coloured as spdlog's console sinks do
// when the stream is a colour terminal.
class ConsoleSink final : public spdlog::sinks::sink {
 public:
  explicit ConsoleSink(std::FILE* file)
      : file_(file),
        colour_(spdlog::details::os::in_terminal(file) && spdlog::details::os::is_color_terminal()),
        formatter_(std::make_unique<spdlog::pattern_formatter>()) {}

  void log(const spdlog::details::log_msg& msg) override {
    std::unique_lock lock(mutex_);
    msg.color_range_start = 0;
    msg.color_range_end = 0;
    formatted_.clear();
    formatter_->format(msg, formatted_);
    const std::string_view text(formatted_.data(), formatted_.size());
    if (colour_ && msg.color_range_end > msg.color_range_start) {
      pending_.append(text.substr(0, msg.color_range_start));
      pending_.append(colour_of(msg.level));
      pending_.append(text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
      pending_.append(kReset);
      pending_.append(text.substr(msg.color_range_end));
    } else {
      pending_.append(text);
    }
    if (writing_) return;  // the writer at work sends it
    writing_ = true;
    while (!pending_.empty()) {
      std::swap(pending_, out_);
      lock.unlock();
      std::fwrite(out_.data(), 1, out_.size(), file_);
      std::fflush(file_);
      out_.clear();
      lock.lock();
    }
    writing_ = false;
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    if (!writing_) std::fflush(file_);
  }
  void set_pattern(const std::string& pattern) override {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard lock(mutex_);
    formatter_ = std::move(formatter);
  }

 private:
  // The codes of spdlog's console sinks.
  static constexpr std::string_view kReset = "\033[m";
  static std::string_view colour_of(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace: return "\033[37m";
      case spdlog::level::debug: return "\033[36m";
      case spdlog::level::info: return "\033[32m";
      case spdlog::level::warn: return "\033[33m\033[1m";
      case spdlog::level::err: return "\033[31m\033[1m";
      case spdlog::level::critical: return "\033[1m\033[41m";
      default: return kReset;
    }
  }

  std::FILE* const file_;
  const bool colour_;
  std::mutex mutex_;
  std::unique_ptr<spdlog::formatter> formatter_;  // guarded by mutex_
  spdlog::memory_buf_t formatted_;                // guarded by mutex_
  std::string pending_;                           // guarded by mutex_: lines not yet written
  bool writing_ = false;                          // guarded by mutex_: a thread is writing out_
  std::string out_;                               // the writer's alone while writing_
};

// Every sink writes the same line: time (UTC), level, target (the logger's name), message.
spdlog::sink_ptr make_sink(std::FILE* file) {
  auto sink = std::make_shared<ConsoleSink>(file);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc));
  return sink;
}

// Sends every logger's lines to `sink` from now on; caller holds the registry mutex (or has the
// registry to itself).
void install_sink(Registry& r, spdlog::sink_ptr sink) {
  if (std::find(r.kept.begin(), r.kept.end(), sink) == r.kept.end()) r.kept.push_back(sink);
  r.route->route_to(sink.get());
  r.sink = std::move(sink);
}

spdlog::sink_ptr console_sink(Registry& r, std::FILE* file) {
  auto& slot = r.console[file == stdout ? 1 : 0];
  if (!slot) slot = make_sink(file);
  return slot;
}

Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry();
    install_sink(*reg, console_sink(*reg, stderr));
    reg->directives = {{"", spdlog::level::warn}};
    return reg;
  }();
  return *r;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  static const std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off}};
  for (auto& [name, lvl] : kLevels) {
    if (iequals(name, s)) return lvl;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Applies the current level to one logger; caller holds the registry mutex.
void configure(Registry& r, spdlog::logger& lg) {
  if (r.capturing) {
    lg.set_level(r.capture_level);
  } else if (r.quiet) {
    lg.set_level(spdlog::level::off);
  } else {
    lg.set_level(level_for(r.directives, lg.name()));
  }
}

void reconfigure_all(Registry& r) {
  for (auto& lg : r.loggers) configure(r, *lg);
}

}  // namespace

Result<std::vector<Directive>, std::string> parse_filter(std::string_view filter) {
  std::vector<Directive> out;
  while (!filter.empty()) {
    auto comma = filter.find(',');
    std::string_view part = trim(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        out.push_back({"", *lvl});
      } else {
        out.push_back({std::string(part), spdlog::level::trace});
      }
      continue;
    }
    auto target = trim(part.substr(0, eq));
    auto lvl = parse_level(trim(part.substr(eq + 1)));
    if (!lvl) return Err("invalid log level in directive '" + std::string(part) + "'");
    out.push_back({std::string(target), *lvl});
  }
  return out;
}

spdlog::level::level_enum level_for(const std::vector<Directive>& directives,
                                    std::string_view name) {
  const Directive* best = nullptr;
  const Directive* fallback = nullptr;
  for (const auto& d : directives) {
    if (d.target.empty()) {
      fallback = &d;
      continue;
    }
    bool match = name == d.target ||
                 (name.size() > d.target.size() && name.substr(0, d.target.size()) == d.target &&
                  name.substr(d.target.size(), 2) == "::");
    if (match && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  if (best) return best->level;
  if (fallback) return fallback->level;
  return spdlog::level::off;
}

Result<void, std::string> install(std::string_view filter, Output output) {
  auto parsed = parse_filter(filter);
  if (!parsed) return Err(parsed.error());
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    r.directives = std::move(*parsed);
    r.quiet = false;
    install_sink(r, console_sink(r, output == Output::Stdout ? stdout : stderr));
    reconfigure_all(r);
  }
  spdlog::set_default_logger(get(""));
  return {};
}

void install_none() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.quiet = true;
  reconfigure_all(r);
}

std::shared_ptr<spdlog::logger> get(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& lg : r.loggers) {
    if (lg->name() == name) return lg;
  }
  auto lg = std::make_shared<spdlog::logger>(std::string(name), r.route);
  configure(r, *lg);
  r.loggers.push_back(lg);
  return lg;
}

bool is_credential_header(std::string_view name) {
  return iequals(name, "authorization") || iequals(name, "cookie") ||
         iequals(name, "set-cookie") || iequals(name, "proxy-authorization");
}

std::string_view redact_header(std::string_view name, std::string_view value) {
  return is_credential_header(name) ? std::string_view("[redacted]") : value;
}

void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  lines_.emplace_back(msg.payload.data(), msg.payload.size());
}

std::vector<std::string> CaptureSink::messages() {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool CaptureSink::contains(std::string_view needle) {
  std::lock_guard lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

spdlog::sink_ptr redirect(spdlog::sink_ptr sink) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  spdlog::sink_ptr previous = r.sink;
  install_sink(r, std::move(sink));
  return previous;
}

CaptureGuard::CaptureGuard(spdlog::level::level_enum level)
    : sink_(std::make_shared<CaptureSink>()) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  previous_ = r.sink;
  install_sink(r, sink_);
  r.capturing = true;
  r.capture_level = level;
  reconfigure_all(r);
}

CaptureGuard::~CaptureGuard() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  install_sink(r, previous_);
  r.capturing = false;
  reconfigure_all(r);
  // The capture stays installed-once (a late line may still reach it) but holds nothing more.
  sink_->clear();
}

}  // namespace common::log
