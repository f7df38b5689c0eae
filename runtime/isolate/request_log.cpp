/*
 * Turns JavaScript error text and request details into single log lines of bounded length. A whole
 * report is split where its first "at " frame begins; message and frames are then trimmed, cut and
 * cleared of control characters, and joined with " | ". Failures go out at error level, with the
 * request's method, path and id when a label is given, and start-up lines at debug level.
 */
#include "runtime/isolate/request_log.hpp"

#include <vector>

#include "common/log.hpp"

namespace runtime::request_log {

namespace {

// Shown by the command line's own filter ("brisendal=info", "--debug" for debug lines).
std::shared_ptr<spdlog::logger> logger() {
  static const auto log = common::log::get("brisendal::runtime");
  return log;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Control characters (line breaks among them) as single spaces, so that a value never starts a
// log line of its own.
std::string flatten(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(c < 0x20 || c == 0x7f ? ' ' : ch);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Where the frames of a report begin (the line after the message), or npos.
std::size_t frames_start(std::string_view report) {
  std::size_t at = 0;
  while ((at = report.find('\n', at)) != std::string_view::npos) {
    ++at;
    // Eight bytes hold a four-space indent, "at " and one byte of the frame; without that last
    // byte, trim would eat the space after "at" and the test would fail.
    if (trim(report.substr(at, 8)).starts_with("at ")) return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::string path_of_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  rest = rest.substr(slash);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

std::string bounded(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[cut] is the first byte dropped, so the cut moves back until that byte begins a character:
  // with max 4, "abcé" (5 bytes) has a continuation byte at 4 and its lead byte at 3, giving
  // "abc…". The mark's own bytes come on top of max.
  std::size_t cut = max;
  while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  std::string out(text.substr(0, cut));
  out += "…";
  return out;
}

std::string one_line(std::string_view message, std::string_view stack) {
  std::string out = flatten(bounded(trim(message), k_max_message_bytes));
  // The stack either begins with its first frame or with the message lines before it.
  if (!trim(stack).starts_with("at ")) {
    const std::size_t start = frames_start(stack);
    if (start == std::string_view::npos) return out;
    stack.remove_prefix(start);
  }
  std::size_t frames = 0;
  while (!stack.empty() && frames < k_max_stack_frames) {
    const std::size_t end = stack.find('\n');
    const std::string_view line = trim(stack.substr(0, end));
    stack.remove_prefix(end == std::string_view::npos ? stack.size() : end + 1);
    // Lines that are not frames are skipped without counting towards the limit.
    if (!line.starts_with("at ")) continue;
    out += " | ";
    out += flatten(bounded(line, k_max_frame_bytes));
    ++frames;
  }
  // The mark is added only if text that looks like another frame remains.
  if (frames == k_max_stack_frames && stack.find("at ") != std::string_view::npos) out += " | …";
  return out;
}

std::string one_line_report(std::string_view report) {
  const std::size_t start = frames_start(report);
  if (start == std::string_view::npos) return one_line(report, {});
  // The message part still ends in its line break, which one_line trims off.
  return one_line(report.substr(0, start), report.substr(start));
}

void failure(const RequestLabel* label, std::string_view what, std::string_view detail, unsigned status) {
  if (!label) {
    logger()->error("❌ {}: {}", what, detail);
    return;
  }
  const std::string_view id = label->request_id.empty() ? std::string_view("-") : label->request_id;
  const std::string path = flatten(bounded(label->path, 2048));
  if (status == 0)
    logger()->error("❌ {} in {} {} (request id {}): {}", what, label->method, path, id, detail);
  else
    logger()->error("❌ {} in {} {} (request id {}, status {}): {}", what, label->method, path, id, status, detail);
}

void startup(std::string_view line) { logger()->debug("{}", flatten(bounded(line, 4096))); }

}  // namespace runtime::request_log
