// CPU and memory sampling of held service children.
#include "cli/commands/dev_v2/metrics.hpp"

#include "cli/commands/dev_v2/tests/session.hpp"
#include "common/async/spawn.hpp"

namespace dev_v2_test {
namespace {

// Runs the monitor on a second app state holding copies of the session's services, so the
// session's own state is not shared with the monitor task.
TEST(Metrics, ABusyChildShowsCpuAndMemoryAndHistoriesKeepSixtySamples) {
  StubWorld world;
  world.add_functions();
  world.env.set("STUB_NPX_MODE", std::string("busy"));
  Session s(world.project_dir(), free_port());
  s.start();
  ASSERT_TRUE(s.pump_until([&] { return s.completed() && s.service(ServiceKind::Functions) != nullptr; }));

  auto shared = brisendal::tui::app::make_shared_app(App(world.project_dir(), s.app.platform_port));
  {
    auto locked = shared->lock();
    for (const auto& service : s.app.services) locked->add_service(service);
  }
  auto monitor = common::async::spawn_abortable(s.rt.executor(), dev::start_metrics_monitor(shared));
  // CPU can rise above zero only from the monitor's second pass on, since the first has nothing to
  // compare with; hence the polling.
  EXPECT_TRUE(wait_until([&] {
    auto locked = shared->lock();
    for (const auto& service : locked->services) {
      if (service.kind != ServiceKind::Functions) continue;
      return service.metrics.cpu_history.back() > 0 && service.metrics.memory_history.back() > 0;
    }
    return false;
  }));
  monitor.abort();
  // Once the join returns, the monitor can no longer add samples while the histories are checked.
  common::async::block_on(s.rt.executor(), monitor.join());
  auto locked = shared->lock();
  for (const auto& service : locked->services) {
    // The length is 60 even for a service that was never sampled.
    EXPECT_EQ(service.metrics.cpu_history.size(), 60u);
    EXPECT_EQ(service.metrics.memory_history.size(), 60u);
    if (service.kind == ServiceKind::Platform) EXPECT_EQ(service.metrics.cpu_history.back(), 0.0);  // no pid
  }
}

TEST(Metrics, SamplerSumsAGroupAndSkipsUnknownOnes) {
  dev::ProcessSampler sampler;
  sampler.refresh();
  // This id is far above the largest pid Linux hands out, so no such group can exist.
  EXPECT_FALSE(sampler.sample(0x7ffffff0).has_value());
  const auto self = sampler.sample(::getpgid(0));
  ASSERT_TRUE(self.has_value());
  EXPECT_GT(self->memory_mib, 0.0);
  EXPECT_EQ(self->cpu_percent, 0.0);  // nothing to compare with yet
}

}  // namespace
}  // namespace dev_v2_test
