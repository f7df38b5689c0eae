// Test support: polling a condition until it holds or a deadline passes. The deadline only keeps a
// broken build from hanging the suite; it is never a measure of speed.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace common::testing {

// Polls `done` every few milliseconds until it holds (true) or `limit` has passed (false; `done` is
// asked once more at the end).
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace common::testing
