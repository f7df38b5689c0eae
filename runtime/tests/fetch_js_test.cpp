// fetch in an isolate: js_harness runs the fetch script of runtime/tests/js_server against a
// local server (responses, bodies, redirects, a digest of a fetched body), and a fetch still
// pending when its runtime is dropped is abandoned without a crash.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "common/testing/temp_dir.hpp"
#include "embedded_js.hpp"
#include "runtime/host/js_runtime.hpp"
#include "runtime/ops/web_apis/extension.hpp"
#include "runtime/tests/http_test_server.hpp"

namespace {

using runtime::testing::fetch_routes;
using runtime::testing::HttpTestServer;
using namespace std::chrono_literals;

// A file that can't be opened gives an empty string, not an error, so callers must check the
// content.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

class FetchJsTest : public ::testing::Test {
 protected:
  FetchJsTest()
      : server_([this](const HttpTestServer::Request& r) { return fetch_routes(r, server_.port()); }) {}

  // Dumping the URL as JSON yields a quoted, escaped literal that can be pasted straight into
  // script source.
  std::string base() const { return common::Json(server_.url("")).dump(); }

  HttpTestServer server_;
};

TEST_F(FetchJsTest, HarnessRunsTheFetchScriptAgainstALocalServer) {
  const std::string script = "globalThis.BASE = " + base() + ";\n" +
                             read_file(std::string(FETCH_JS_TESTS_DIR) + "/fetch_test.js");
  // Catches a script that could not be read: without this, an empty one might run to the end and
  // exit with 0.
  ASSERT_NE(script.find("fetch_test: passed"), std::string::npos);
  const common::testing::TempDir dir;
  const std::string path = dir.write("fetch_test.js", script);
  const std::string out = dir.file("output.txt");
  // Both output streams go to one file, so a failure can show everything the harness printed.
  const std::string cmd = std::string(JS_HARNESS_PATH) + " " + path + " > " + out + " 2>&1";
  const int rc = std::system(cmd.c_str());
  const std::string output = read_file(out);
  EXPECT_EQ(rc, 0) << output;
  // The exit code alone is not enough, since a script could end before reaching its last line.
  EXPECT_NE(output.find("fetch_test: passed"), std::string::npos) << output;
}

TEST_F(FetchJsTest, PendingFetchIsAbandonedWhenTheRuntimeIsDropped) {
  {
    // The runtime lives in this inner block so that it is destroyed before the check at the end,
    // while server_ is still running to see the connection close.
    runtime::host::RuntimeOptions options;
    options.extensions.push_back(runtime::ops::web_apis::brisendal_web_apis::ext());
    auto created = runtime::host::JsRuntime::create(std::move(options));
    ASSERT_TRUE(created.ok()) << created.error().message;
    auto rt = std::move(created).value();
    auto init = runtime::js::find_script("web_apis_init.js");
    ASSERT_TRUE(init.has_value());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(rt->execute_script("web_apis_init.js", *init).ok());
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(rt->execute_script("t.js", "globalThis.settled = false; fetch(" + base() +
                                               " + '/silent').finally(() => { settled = true; });")
                    .ok());
    // Drives the event loop until the request reaches the server, for at most 2000 rounds of 5 ms,
    // about 10 seconds.
    for (int i = 0; i < 2000 && server_.requests().empty(); ++i) {
      ASSERT_TRUE(rt->poll_event_loop().ok());
      std::this_thread::sleep_for(5ms);
    }
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(server_.requests().size(), 1u);
    // One pending op confirms that the fetch is still unsettled when the block ends.
    EXPECT_EQ(rt->pending_ops(), 1u);
  }  // the runtime goes away with its fetch in flight
  EXPECT_TRUE(server_.wait_for_silent_close());
}

}  // namespace
