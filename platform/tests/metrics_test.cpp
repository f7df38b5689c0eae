#include "platform/metrics.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace platform::metrics {
namespace {

struct FakeRecorder : Recorder {
  struct Entry {
    MetricKind kind;
    std::string name;
    std::string description;
  };
  std::vector<Entry> entries;
  void describe(MetricKind kind, std::string_view name, std::string_view description) override {
    entries.push_back({kind, std::string(name), std::string(description)});
  }
};

TEST(PlatformMetrics, DescriptionsUnderThePrefix) {
  struct Case {
    MetricsBlock block;
    std::size_t count;
    std::string first;
    std::string last;
  };
  const std::vector<Case> cases = {
      {{"brisendal", true, false}, 20, "brisendal_kv_operations_total", "brisendal_connection_pool_queue_length"},
      {{"brisendal", true, true}, 22, "brisendal_kv_operations_total", "brisendal_tenant_operations_total"},
      {{"", true, false}, 20, "_kv_operations_total", "_connection_pool_queue_length"},
      {{"brisendal", false, true}, 0, "", ""},
  };
  for (const Case& c : cases) {
    FakeRecorder rec;
    {
      LocalRecorderGuard guard(rec);
      PlatformMetrics m(c.block);
    }
    ASSERT_EQ(rec.entries.size(), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ(rec.entries.front().name, c.first);
    EXPECT_EQ(rec.entries.front().kind, MetricKind::Counter);
    EXPECT_EQ(rec.entries.front().description, "Total number of KV operations");
    EXPECT_EQ(rec.entries.back().name, c.last);
    EXPECT_EQ(rec.entries[1].kind, MetricKind::Histogram);
    EXPECT_EQ(rec.entries[3].kind, MetricKind::Gauge);
  }
}

TEST(PlatformMetrics, GlobalRecorderAndNoRecorder) {
  PlatformMetrics nothing_installed(MetricsBlock{});  // no-op, no crash
  auto rec = std::make_shared<FakeRecorder>();
  set_global_recorder(rec);
  PlatformMetrics m(MetricsBlock{});
  set_global_recorder(nullptr);
  EXPECT_EQ(rec->entries.size(), 20u);
}

}  // namespace
}  // namespace platform::metrics
