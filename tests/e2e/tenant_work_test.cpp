// The work a tenant's platform calls make outside the isolate, through `brisendal preview`: a
// conversion of a value of many members ends with the request its time limit stopped (the
// process does not go on burning CPU for it), and the calls one request has waiting are bounded
// by its memory limit (past it a call fails at once with an error the handler catches).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "e2e_support.hpp"
#include "tenant_preview.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* k_server = R"(
async function handleRequest(req) {
  const url = new URL(req.url);
  const n = Number(url.searchParams.get('n') || 0);
  const text = (s) => new Response(s, { headers: { 'content-type': 'text/plain' } });
  switch (url.pathname) {
    case '/insert-wide': {
      const doc = {};
      for (let i = 0; i < n; i++) doc['field' + i] = i;
      for (;;) await platform.db.insertOne('wide', doc);
    }
    case '/waiting': {
      const calls = [];
      for (let i = 0; i < n; i++) calls.push(platform.kv.get('ns', 'k' + i));
      try {
        await Promise.all(calls);
        return text('all answered');
      } catch (e) {
        return text('refused: ' + e.message);
      }
    }
  }
  return text('app');
}
)";

class TenantWork : public ::testing::Test {
 protected:
  TenantWork() : bundle_("tenant-work-", k_server) {}
  fs::path build() const { return bundle_.path() / "build"; }

 private:
  e2e::BundleDir bundle_;
};

// Inserts of a 400,000-member document, one after another until the 3 s time limit stops the
// request: its 500 comes with the limit, and in the 5 s after it the process uses less than a
// second of CPU (a conversion that went on after the stop kept a core busy for minutes).
TEST_F(TenantWork, AConversionEndsWithTheRequestItsTimeLimitStopped) {
  e2e::PreviewServer p(BRISENDAL_PATH, build(), {"--timeout", "3"});
  ASSERT_TRUE(p.ready()) << p.output();
  const auto answer = e2e::http_request("GET", p.base() + "/insert-wide?n=400000");
  EXPECT_EQ(answer.status, 500) << answer.error << answer.body;
  const long at_answer = e2e::cpu_time_ms(p.pid());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long after = e2e::cpu_time_ms(p.pid()) - at_answer;
  std::cout << "[ CPU in the 5 s after the answer ] " << after << " ms\n";
  EXPECT_LT(after, 1000);
  EXPECT_EQ(e2e::http_request("GET", p.base() + "/").body, "app");
}

// 400,000 key-value reads awaited at once at --memory-limit 128: the calls past the bound fail at
// once with the bound's error, which the handler catches, and the process's peak resident memory
// grows by less than 384 MiB.
TEST_F(TenantWork, HeavyWaitingCallsAreBoundedByTheMemoryLimit) {
  e2e::PreviewServer p(BRISENDAL_PATH, build(), {"--memory-limit", "128"});
  ASSERT_TRUE(p.ready()) << p.output();
  ASSERT_EQ(e2e::http_request("GET", p.base() + "/waiting?n=10").body, "all answered");
  const long before = e2e::status_figure(p.pid(), "VmHWM");
  const auto answer = e2e::http_request("GET", p.base() + "/waiting?n=400000");
  EXPECT_EQ(answer.status, 200) << answer.error << answer.body;
  EXPECT_EQ(answer.body.rfind("refused: KV get error: too many platform calls waiting: ", 0), 0u) << answer.body;
  EXPECT_NE(answer.body.find("the request's memory limit (128 MB)"), std::string::npos) << answer.body;
  const long grown_mib = (e2e::status_figure(p.pid(), "VmHWM") - before) / 1024;
  std::cout << "[ peak RSS growth ] " << grown_mib << " MiB\n";
  EXPECT_LT(grown_mib, 384);
  EXPECT_EQ(e2e::http_request("GET", p.base() + "/waiting?n=10").body, "all answered");
}

}  // namespace
