// Logging on spdlog: one named logger per module ("brisendal", "runtime", "platform", ...),
// levels set by a filter string such as "brisendal=debug,platform=debug", and credential redaction.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "common/result.hpp"

namespace common::log {

struct Directive {
  std::string target;  // empty: the default for every logger
  spdlog::level::level_enum level;
};

// Parses "target=level,..." ("warn" alone sets the default). Unknown levels are an error.
Result<std::vector<Directive>, std::string> parse_filter(std::string_view filter);

// Level for a logger name under the directives: the longest matching target ("a" matches "a" and
// "a::b"), else the default directive, else off.
spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view name);

enum class Output { Stderr, Stdout };

// Installs the filter and a sink on `output` for every logger (existing and later ones). spdlog's
// default logger, which libraries may log through, is one of them under the empty target.
Result<void, std::string> install(std::string_view filter, Output output = Output::Stderr);
// Turns every logger off (the "--quiet" mode).
void install_none();

// Routes every logger (existing and later ones) to `sink`, keeping the installed levels, and
// returns the sink they wrote to before. Safe while other threads log: a line already on its way
// may still reach the sink it replaces, which is kept alive for the life of the process.
spdlog::sink_ptr redirect(spdlog::sink_ptr sink);

// The logger of a module; created on first use with the installed filter's level.
std::shared_ptr<spdlog::logger> get(std::string_view name);

// True for headers whose values are credentials: authorization, cookie, set-cookie,
// proxy-authorization (case-insensitive).
bool is_credential_header(std::string_view name);
// The value to log for a header: "[redacted]" for credentials, else the value.
std::string_view redact_header(std::string_view name, std::string_view value);

// A sink that keeps formatted messages in memory, for tests that assert on log output.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> messages();
  bool contains(std::string_view needle);
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Routes every logger to `sink` at `level` until the guard is destroyed (tests only).
class CaptureGuard {
 public:
  explicit CaptureGuard(spdlog::level::level_enum level = spdlog::level::trace);
  ~CaptureGuard();
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  spdlog::sink_ptr previous_;
};

}  // namespace common::log
