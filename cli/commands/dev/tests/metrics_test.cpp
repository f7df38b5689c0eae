// CPU and memory sampling of held service children.
#include "cli/commands/dev/metrics.hpp"

#include "cli/commands/dev/tests/session.hpp"
#include "common/async/spawn.hpp"
#include "common/process.hpp"

#include <iterator>
#include <sstream>

namespace dev_test {
namespace {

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
  EXPECT_TRUE(wait_until([&] {
    auto locked = shared->lock();
    for (const auto& service : locked->services) {
      if (service.kind != ServiceKind::Functions) continue;
      return service.metrics.cpu_history.back() > 0 && service.metrics.memory_history.back() > 0;
    }
    return false;
  }));
  monitor.abort();
  common::async::block_on(s.rt.executor(), monitor.join());
  auto locked = shared->lock();
  for (const auto& service : locked->services) {
    EXPECT_EQ(service.metrics.cpu_history.size(), 60u);
    EXPECT_EQ(service.metrics.memory_history.size(), 60u);
    if (service.kind == ServiceKind::Platform) {
      EXPECT_EQ(service.metrics.cpu_history.back(), 0.0);  // no pid
    }
  }
}

// Resident pages of one process: field 24 of /proc/<pid>/stat (what the kernel counts there may
// differ from statm's); 0 when it is gone.
unsigned long long resident_pages(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int n = 3; n <= 24 && fields >> field; ++n) {
    if (n == 24) return std::stoull(field);
  }
  return 0;
}

// A group of three sleeping processes (a shell and two children): its sample is the sum of its
// members' resident memory, more than any one of them; a group nobody leads has no sample.
TEST(Metrics, SamplerSumsAGroupAndSkipsUnknownOnes) {
  common::process::Command command;
  command.program = "sh";
  command.args = {"-c", "sleep 600 & sleep 600 & wait"};
  command.outputs = common::process::Outputs::Discard;
  command.own_group = true;
  auto child = common::process::spawn(command);
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  const pid_t group = child->pid();
  std::vector<pid_t> members;
  ASSERT_TRUE(wait_until([&] {
    members.clear();
    common::process::for_each_process([&](const common::process::ProcessStat& p) {
      if (p.pgrp == group && p.state == 'S') members.push_back(p.pid);
    });
    return members.size() == 3;
  }));

  const double page_mib = static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
  const auto members_pages = [&] {
    unsigned long long sum = 0;
    for (const pid_t pid : members) sum += resident_pages(pid);
    return sum;
  };
  // Processes that just started still map pages: a sample counts once the members' memory held
  // still around it.
  std::optional<dev::GroupSample> sample;
  unsigned long long sum = 0;
  EXPECT_TRUE(wait_until([&] {
    const unsigned long long before = members_pages();
    dev::ProcessSampler sampler;
    sampler.refresh();
    EXPECT_FALSE(sampler.sample(0x7ffffff0).has_value());
    sample = sampler.sample(group);
    sum = members_pages();
    return sample.has_value() && before == sum;
  }));
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->cpu_percent, 0.0);  // nothing to compare with yet
  EXPECT_NEAR(sample->memory_mib, static_cast<double>(sum) * page_mib, page_mib / 2);
  unsigned long long largest = 0;
  for (const pid_t pid : members) largest = std::max(largest, resident_pages(pid));
  EXPECT_GT(sample->memory_mib, static_cast<double>(largest) * page_mib + page_mib);

  ASSERT_TRUE(child->kill_group(SIGKILL).ok());
  (void)child->wait();
}

}  // namespace
}  // namespace dev_test
