/*
 * Puts an isolate's failure into words and hands finished lines to the runtime's request log.
 * cause() makes the text that request_failed and bundle_failed take, and logged_by_runtime tells
 * when the runtime's own line makes another needless. Nothing is kept between calls.
 */
#include "request_service/failure_log.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "runtime/isolate/request_log.hpp"
#include "runtime/isolate/worker_core.hpp"

namespace request_service::failure_log {

namespace {

using runtime::types::RuntimeError;
using runtime::types::RuntimeErrorKind;

// A report about the wrapped bundle, on one bounded line, with its places in the bundle's file.
std::string located(std::string_view report, std::string_view bundle_path, const std::string* bundle_text) {
  // Only the file's name is shown, not its directories; a path without one falls back to
  // "bundle.js" below.
  const std::string name = std::filesystem::path(bundle_path).filename().string();
  std::size_t lines = 0;
  if (bundle_text) {
    lines = static_cast<std::size_t>(std::count(bundle_text->begin(), bundle_text->end(), '\n'));
    // Counts a last line that has no newline: "a\nb" and "a\nb\n" both have 2 lines. Without the
    // bundle's text the count stays 0.
    if (!bundle_text->empty() && bundle_text->back() != '\n') ++lines;
  }
  return runtime::request_log::one_line_report(
      runtime::worker_core::bundle_locations(report, name.empty() ? "bundle.js" : name, lines));
}

}  // namespace

std::string cause(const RuntimeError& error, const runtime::RuntimeConfig& config, std::string_view bundle_path,
                  const std::string* bundle_text) {
  // The limits shown come from `config`, not from the error, so it must be the configuration the
  // isolate ran with.
  switch (error.kind()) {
    case RuntimeErrorKind::Timeout:
      return fmt::format("time limit reached (request time limit {} ms): {}", config.cpu_time_limit_ms,
                         error.to_string());
    case RuntimeErrorKind::ResourceLimit:
      return fmt::format("memory limit reached ({} MB): {}", config.memory_limit_mb, error.to_string());
    default:
      return located(error.to_string(), bundle_path, bundle_text);
  }
}

bool logged_by_runtime(const RuntimeError& error) {
  // Both tests must hold. The second depends on the exact start of the error's text, so a change
  // of that wording has to be made here too.
  return error.kind() == RuntimeErrorKind::RequestExecution && error.text().starts_with("Event loop failed: ");
}

void request_failed(const RequestFacts& request, unsigned status, std::string_view cause) {
  const runtime::request_log::RequestLabel label{request.method, runtime::request_log::path_of_url(request.url), request.request_id};
  runtime::request_log::failure(&label, "Request failed", cause, status);
}

void bundle_failed(std::string_view bundle_path, std::string_view why) {
  // There is no request to name at load time, hence the null label.
  runtime::request_log::failure(nullptr, "Server bundle failed to load",
                                fmt::format("{}: {}", bundle_path, runtime::request_log::one_line(why, {})));
}

}  // namespace request_service::failure_log
