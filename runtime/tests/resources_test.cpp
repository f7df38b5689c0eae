// The executor-wide cap and its request guards.
#include "runtime/workers/resources.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

using runtime::resources::RequestGuard;
using runtime::resources::ResourceMonitor;

TEST(AdmissionCap, EleventhRequestIsRefusedAndPlacesComeBack) {
  ResourceMonitor monitor(128, 30000);
  EXPECT_EQ(monitor.memory_limit_bytes(), 128ull << 20);
  EXPECT_EQ(monitor.cpu_time_limit_ms(), 30000u);
  // The wall limit is the CPU limit plus 5000 ms: 30000 gives 35000.
  EXPECT_EQ(monitor.wall_time_limit_ms(), 35000u);
  EXPECT_FALSE(monitor.last_request().has_value());

  // Each guard holds one place for as long as it lives, so the vector keeps all ten taken while
  // the eleventh request is tried.
  std::vector<RequestGuard> guards;
  for (int i = 0; i < 10; ++i) {
    auto g = monitor.start_request();
    ASSERT_TRUE(g.ok()) << i;
    guards.push_back(std::move(g).value());
  }
  EXPECT_TRUE(monitor.last_request().has_value());
  auto refused = monitor.start_request();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "Resource limit exceeded: Maximum concurrent requests (10) exceeded");
  EXPECT_EQ(monitor.active_requests(), 10u);

  // A guard gives its place back once, however often it is released.
  guards.back().release();
  guards.back().release();
  EXPECT_EQ(monitor.active_requests(), 9u);
  // This destroys the guard already released twice above. Its destructor must not give the place
  // back again, so the count stays at 9.
  guards.pop_back();
  EXPECT_EQ(monitor.active_requests(), 9u);
  EXPECT_TRUE(monitor.start_request().ok());  // admitted, and its guard is dropped at once
  EXPECT_EQ(monitor.active_requests(), 9u);
  guards.clear();
  EXPECT_EQ(monitor.active_requests(), 0u);
}

TEST(AdmissionCap, LimitsSaturateInsteadOfWrapping) {
  // Both conversions would overflow here: shifting all ones left by 20 loses the high bits, and
  // adding 5000 would wrap to 4999. Each limit must stay at the maximum instead.
  ResourceMonitor monitor(~0ull, ~0ull);
  EXPECT_EQ(monitor.memory_limit_bytes(), ~0ull);
  EXPECT_EQ(monitor.wall_time_limit_ms(), ~0ull);
}

}  // namespace
