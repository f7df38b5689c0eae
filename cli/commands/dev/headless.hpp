// The dev command without a dashboard ("--quiet"): reuses or starts the development platform
// server in this process, prints where the services are and waits for Ctrl+C. It starts no child
// processes. Thread rule: run_headless is awaited once, on the command's runtime.
#pragma once

#include <chrono>

#include "cli/commands/dev/dev.hpp"

namespace brisendal::commands::dev {

// How long one "/health" request may take: a listener that accepts and never answers must not
// hold the start-up.
inline constexpr std::chrono::milliseconds kHealthLimit{2000};
// Readiness poll after starting the server: this many attempts, this far apart.
inline constexpr int kHealthAttempts = 30;
inline constexpr std::chrono::milliseconds kHealthInterval{500};

// Lines go to standard output, each flushed as printed. Errors: "Failed to install Ctrl+C
// handler" and "Failed to start platform services" (the server's own error, or no answer on
// "/health" after the last attempt, as the cause).
CommandTask run_headless(DevArgs args);

}  // namespace brisendal::commands::dev
