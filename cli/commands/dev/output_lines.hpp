// Output of the service children as dashboard log lines: each line made safe to draw (valid
// UTF-8, no escape sequences, no control characters), given the level its stream and text call
// for, and sent as a LogEntry. Thread rule: the functions are pure; a reader task owns its pipe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/async/channel.hpp"
#include "common/async/task.hpp"
#include "cli/tui/logger.hpp"
#include "cli/tui/services.hpp"

namespace brisendal::commands::dev {

using LogSender = common::async::UnboundedSender<tui::logger::LogEntry>;

enum class OutputStream { Stdout, Stderr };

// Longest line a reader passes on; the rest of a longer line follows as the next line.
inline constexpr std::size_t kMaxOutputLine = 8192;

// The line as text that can be drawn: invalid UTF-8 becomes U+FFFD, escape sequences (CSI, OSC,
// DCS and the short forms) and control characters are dropped, a tab becomes a space.
std::string clean_output_line(std::string_view raw);

// Functions: standard output Info, standard error Error. Frontend: standard error Error; standard
// output Error when the line holds "error" or "ERROR", else Warn when it holds "warn" or "WARN",
// else Info (case-sensitive).
tui::logger::LogLevel classify_output_line(tui::services::ServiceKind kind, OutputStream stream,
                                           std::string_view line);

// Reads the pipe `fd` (taken over and closed) line by line until its end and sends each cleaned,
// classified line with `kind` as source. A closed log channel drops the line; reading goes on, so
// the child never blocks on a full pipe.
common::async::Task<void> forward_output(int fd, tui::services::ServiceKind kind, OutputStream stream,
                                         LogSender log);

}  // namespace brisendal::commands::dev
