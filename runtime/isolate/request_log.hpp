// The log lines the runtime writes about a request's own JavaScript: a failure of the handler, of
// its response body or of work it left running, and the runtime's start-up progress lines. Any
// thread; each call writes one whole line.
#pragma once

#include <string>
#include <string_view>

namespace runtime::request_log {

// The request an isolate is serving now: kept in the isolate's op state by its worker.
struct RequestLabel {
  std::string method;
  std::string path;
  std::string request_id;  // empty: the request came without one
};

// The path of a request's absolute URL, without query or fragment ("/" when it has none): the
// path a request's log lines name.
std::string path_of_url(std::string_view url);

// Longest error message and stack kept for a failure line; a longer text is cut with "…".
inline constexpr std::size_t k_max_message_bytes = 1000;
inline constexpr std::size_t k_max_stack_frames = 8;
inline constexpr std::size_t k_max_frame_bytes = 300;

// `text` cut to at most `max` bytes on a UTF-8 character boundary, "…" appended when cut.
std::string bounded(std::string_view text, std::size_t max);

// An error report (as V8 renders a thrown value: its first line or lines the message, then
// "    at ..." frames) split into its message and its first frames, each bounded, rendered on one
// line: control characters become spaces and the frames follow the message after " | ".
std::string one_line(std::string_view message, std::string_view stack);
// The same from a whole report whose frames follow the message lines.
std::string one_line_report(std::string_view report);

// Logs at error level, on one line: `what`, the request's method, path and id, the status it was
// answered with (0: not known here) and `detail` (already made one line). `label` null: the line
// names no request.
void failure(const RequestLabel* label, std::string_view what, std::string_view detail, unsigned status = 0);

// A start-up progress line of the runtime's own scripts, at debug level.
void startup(std::string_view line);

}  // namespace runtime::request_log
