/*
 * Creates one shared clock on the first call, thread-safely, and reuses it.
 */
#include "common/async/clock.hpp"

namespace common::async {

std::shared_ptr<Clock> Clock::steady() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace common::async
