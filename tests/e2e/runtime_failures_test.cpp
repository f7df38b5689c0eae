// What a user of `brisendal preview` can rely on when the application fails or asks too much:
// handler failures answer a short 500 and leave one error line in the log; the tenant's request
// rate holds across requests (429 with Retry-After) without one tenant's flood keeping another
// out; the runtime's own start-up lines stay out of the application's output; a refused request
// says how to get in; Headers refuse values that would break the response head.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/process.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace bp = boost::process;

constexpr const char* k_manifest = e2e::k_bundle_only_manifest;

// One route per way a handler can fail, plus a plain one and the Headers checks.
constexpr const char* k_server = R"(
async function handleRequest(req) {
  const path = new URL(req.url).pathname;
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  if (path === '/throw') throw new Error('kaboom-throw');
  if (path === '/reject') return Promise.reject(new Error('kaboom-reject'));
  if (path === '/non-error') throw 42;
  if (path === '/hostile') {
    throw { get message() { throw new Error('no message'); }, toString() { throw new Error('no text'); } };
  }
  if (path === '/huge') throw new Error('kaboom-huge ' + 'x'.repeat(10 * 1024 * 1024));
  if (path === '/unhandled') { Promise.reject(new Error('kaboom-unhandled')); await wait(20); return new Response('late'); }
  if (path === '/timer') { setTimeout(() => { throw new Error('kaboom-timer'); }, 0); await wait(50); return new Response('late'); }
  if (path === '/stream-error') {
    const enc = new TextEncoder();
    return new Response(new ReadableStream({ async start(c) {
      c.enqueue(enc.encode('part one\n'));
      await wait(20);
      c.error(new Error('kaboom-stream'));
    } }), { headers: { 'content-type': 'text/plain' } });
  }
  if (path === '/headers') {
    const tries = {
      init: () => new Headers({ x: 'a\r\nb' }),
      append_lf: () => new Headers().append('x', 'a\nb'),
      set_cr: () => new Headers().set('x', 'a\rb'),
      set_nul: () => new Headers().set('x', 'a\0b'),
      bad_name: () => new Headers().set('bad name', 'v'),
      response: () => new Response('x', { headers: [['x', 'a\r\nInjected: 1']] }),
    };
    const out = {};
    for (const [name, f] of Object.entries(tries)) {
      try { f(); out[name] = 'accepted'; } catch (e) { out[name] = e.constructor.name; }
    }
    out.trimmed = JSON.stringify(new Headers({ x: ' \t v \r\n' }).get('x'));
    return new Response(JSON.stringify(out), { headers: { 'content-type': 'application/json' } });
  }
  console.log('app-line ' + path);
  return new Response('ok ' + path, { headers: { 'content-type': 'text/plain' } });
}
)";

// `brisendal [global...] preview BUILD --port P [options...]` with the environment given (no
// ORIGIN; BRISENDAL_ENVIRONMENT only when listed), in a private working directory.
class Preview {
 public:
  Preview(const fs::path& build, const std::vector<std::string>& global, const std::vector<std::string>& options,
          const e2e::EnvChanges& env)
      : dir_("failures-preview-"), port_(e2e::free_loopback_port()) {
    auto environment = boost::this_process::environment();
    environment.erase("ORIGIN");
    environment.erase("BRISENDAL_ENVIRONMENT");
    environment.erase("BRISENDAL_ACCEPTED_CREDENTIALS");
    for (const auto& [name, value] : env) {
      if (value) environment[name] = *value;
    }
    std::vector<std::string> args = global;
    args.insert(args.end(), {"preview", build.string(), "--port", std::to_string(port_)});
    args.insert(args.end(), options.begin(), options.end());
    child_ = std::make_unique<bp::child>(BRISENDAL_PATH, bp::args(args), environment, bp::start_dir(dir_.path().string()),
                                         bp::std_in < bp::null, bp::std_out > (dir_.path() / "out.txt").string(),
                                         bp::std_err > (dir_.path() / "err.txt").string());
  }
  ~Preview() {
    if (child_ && child_->running()) {
      ::kill(child_->id(), SIGTERM);
      if (!child_->wait_for(std::chrono::seconds(20))) child_->terminate();
    }
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string output() const { return e2e::read_file(dir_.path() / "out.txt") + e2e::read_file(dir_.path() / "err.txt"); }
  bool ready() { return e2e::wait_for_health(port_, [this] { return child_->running(); }); }
  // The output line holding every one of `needles`, waiting for it up to 15 s (log lines are
  // written after the answer); empty when none came.
  std::string wait_for_line(const std::vector<std::string>& needles) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      const std::string out = output();
      std::size_t at = 0;
      while (at < out.size()) {
        const std::size_t end = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, end - at);
        bool all = true;
        for (const auto& n : needles) all = all && line.find(n) != std::string::npos;
        if (all) return line;
        at = end + 1;
      }
      if (std::chrono::steady_clock::now() >= deadline) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // How many output lines hold every one of `needles`, now.
  int count_lines(const std::vector<std::string>& needles) const {
    const std::string out = output();
    int count = 0;
    std::size_t at = 0;
    while (at < out.size()) {
      const std::size_t end = std::min(out.find('\n', at), out.size());
      const std::string_view line(out.data() + at, end - at);
      bool all = true;
      for (const auto& n : needles) all = all && line.find(n) != std::string_view::npos;
      count += all ? 1 : 0;
      at = end + 1;
    }
    return count;
  }

 private:
  e2e::TempDir dir_;
  unsigned short port_;
  std::unique_ptr<bp::child> child_;
};

const e2e::EnvChanges k_development = {{"BRISENDAL_ENVIRONMENT", "development"}};

// The timing line of the answer to `path` keeps its fixed text and level whatever the status (log
// parsers match it): at info, the path, " - ", the milliseconds with two decimals and "ms".
void expect_timing_line(const Preview& preview, const std::string& path) {
  const std::string line = preview.wait_for_line({"📊 Request completed: " + path + " - "});
  ASSERT_FALSE(line.empty()) << preview.output().substr(0, 20000);
  EXPECT_NE(line.find(" info brisendal::"), std::string::npos) << line;
  EXPECT_TRUE(std::regex_search(line, std::regex("📊 Request completed: " + path + " - [0-9]+\\.[0-9]{2}ms$"))) << line;
}

class RuntimeFailures : public ::testing::Test {
 protected:
  RuntimeFailures() : dir_("runtime-failures-") {
    fs::create_directories(build() / "static");
    e2e::write_file(build() / "manifest.json", k_manifest);
    e2e::write_file(build() / "server.js", k_server);
  }
  fs::path build() const { return dir_.path() / "build"; }

  e2e::TempDir dir_;
};

TEST_F(RuntimeFailures, HandlerFailuresAnswerAShort500AndLogOneBoundedLine) {
  Preview preview(build(), {}, {}, k_development);
  ASSERT_TRUE(preview.ready()) << preview.output();
  struct Row {
    std::string path;
    std::string what;     // the log line's kind
    std::string message;  // in the log line, never in the answer
    bool stack;           // the line carries the error's first frames
  };
  const std::vector<Row> rows = {
      {"/throw", "Request handler failed", "kaboom-throw", true},
      {"/reject", "Request handler failed", "kaboom-reject", true},
      {"/non-error", "Request handler failed", ": 42", false},
      {"/hostile", "Request handler failed", "[object Object]", false},
      {"/huge", "Request handler failed", "kaboom-huge xxxx", true},
      {"/unhandled", "Unhandled error", "kaboom-unhandled", true},
      {"/timer", "Unhandled error", "kaboom-timer", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto answer = e2e::http_request("GET", preview.url(row.path));
    EXPECT_EQ(answer.status, 500) << answer.error;
    EXPECT_EQ(answer.body, "Internal Server Error\n");
    EXPECT_EQ(answer.one("content-type").rfind("text/plain", 0), 0u) << answer.one("content-type");
    std::vector<std::string> needles = {"❌ " + row.what, "GET " + row.path + " ", "(request id req-", row.message};
    // The handler's own failure is answered 500 there and then: its line says so.
    if (row.what == "Request handler failed") needles.push_back(", status 500): ");
    const std::string line = preview.wait_for_line(needles);
    ASSERT_FALSE(line.empty()) << preview.output().substr(0, 20000);
    EXPECT_EQ(line.find(" | at ") != std::string::npos, row.stack) << line;
    // A message of megabytes is cut: the line stays short.
    EXPECT_LT(line.size(), 6000u);
  }
  // A body that fails after the head: the transfer is cut, and the failure logged the same way.
  const auto cut = e2e::http_request("GET", preview.url("/stream-error"));
  EXPECT_FALSE(cut.error.empty()) << cut.status << " " << cut.body;
  EXPECT_FALSE(preview.wait_for_line({"❌ Response body failed", "GET /stream-error ", "(request id req-", "kaboom-stream"}).empty())
      << preview.output().substr(0, 20000);
  // The server goes on serving.
  EXPECT_EQ(e2e::http_request("GET", preview.url("/fine")).status, 200);
  ASSERT_FALSE(preview.wait_for_line({"📊 Request completed: /fine "}).empty()) << preview.output();
  // Each failure left exactly one line, the one above: no other line names its request.
  for (const auto& row : rows)
    EXPECT_EQ(preview.count_lines({"❌ ", "GET " + row.path + " "}), 1) << row.path << " in:\n" << preview.output().substr(0, 20000);
  EXPECT_EQ(preview.count_lines({"❌ ", "GET /stream-error "}), 1) << preview.output().substr(0, 20000);
}

// "/" is the prerendered page static/index.html; every other path goes to the server bundle.
constexpr const char* k_page_manifest = R"({"version": 2, "runtime": "brisendal", "entrypoint": "server.js",
  "static": "static", "routing": {"prerendered": ["/"], "assets": [], "dynamic": {}, "functions": []},
  "routes": {"include": ["/*"], "exclude": []}, "env": {"prefix": "PUBLIC_"},
  "features": {"ssr": true, "prerendering": true, "polyfill": false, "streaming": true, "compression": false},
  "metadata": {}})";

// Bytes of no language: a fixed pseudo-random sequence (invalid UTF-8 among them).
std::string random_bytes(std::size_t n) {
  std::string out;
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out.push_back(static_cast<char>(x & 0xff));
  }
  return out;
}

// Visible ASCII of no language, from the same sequence.
std::string random_text(std::size_t n) {
  std::string out = random_bytes(n);
  for (char& c : out) c = static_cast<char>(0x21 + static_cast<unsigned char>(c) % 94);
  return out;
}

// Server code that cannot load: its cause is logged once at start, before any request, and again
// on exactly one line with each request that meets it, which answers the short 500; the
// prerendered page is still served.
TEST(BrokenBundle, TheCauseIsLoggedAtStartAndWithEachRequest) {
  struct Row {
    std::string name;
    std::string code;
    std::vector<std::string> cause;  // in the start line and in each request's line
    std::vector<std::string> options;
    std::string entry_point = "server.js";  // the file the manifest names
  };
  const std::vector<Row> rows = {
      {"the manifest names a file that is not there", "function handleRequest() { return new Response('x'); }\n",
       {"Static file not found: other.js"}, {}, "other.js"},
      {"throws at its top level", "const ready = 1;\n  throw new Error('kaboom-top');\nfunction handleRequest() {}\n",
       {"Uncaught Error: kaboom-top", "server.js:2:"}, {}},
      {"syntax error", "function handleRequest(req) {\n  return new Response('x');\n}\nlet = = 3;\n",
       {"SyntaxError", "server.js:4:"}, {}},
      {"no handleRequest", "function handle(req) { return new Response('x'); }\n", {"missing handleRequest"}, {}},
      {"handleRequest named but not defined", "// handleRequest comes later\n", {"missing handleRequest"}, {}},
      {"random bytes", random_bytes(4096), {"stream did not contain valid UTF-8"}, {}},
      {"random text around a handler", random_text(64) + "\nfunction handleRequest() {}\n",
       {"SyntaxError", "server.js:1:"}, {}},
      {"loops forever at its top level", "for (;;) {}\nfunction handleRequest() {}\n",
       {"time limit reached (request time limit 1000 ms)", "Worker timeout after"}, {"--timeout", "1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    e2e::TempDir dir("broken-bundle-");
    const fs::path build = dir.path() / "build";
    fs::create_directories(build / "static");
    std::string manifest = k_page_manifest;
    manifest.replace(manifest.find("server.js"), 9, row.entry_point);
    e2e::write_file(build / "manifest.json", manifest);
    e2e::write_file(build / "static" / "index.html", "<h1>home</h1>");
    e2e::write_file(build / "server.js", row.code);
    Preview preview(build, {}, row.options, k_development);
    ASSERT_TRUE(preview.ready()) << preview.output();
    std::vector<std::string> at_start = {" error brisendal::", "❌ Server bundle failed to load: ",
                                         (build / row.entry_point).string() + ": "};
    at_start.insert(at_start.end(), row.cause.begin(), row.cause.end());
    ASSERT_FALSE(preview.wait_for_line(at_start).empty()) << preview.output().substr(0, 20000);
    EXPECT_EQ(preview.count_lines({"Server bundle failed to load"}), 1) << preview.output().substr(0, 20000);
    EXPECT_EQ(e2e::http_request("GET", preview.url("/")).body, "<h1>home</h1>");
    for (int i = 0; i < 2; ++i) {
      const std::string path = "/page-" + std::to_string(i);
      const auto answer = e2e::http_request("GET", preview.url(path + "?q=1"));
      EXPECT_EQ(answer.status, 500);
      EXPECT_EQ(answer.body, "Internal Server Error\n");
      std::vector<std::string> line = {" error brisendal::", "❌ Request failed in GET " + path + " (request id req-", ", status 500): "};
      line.insert(line.end(), row.cause.begin(), row.cause.end());
      ASSERT_FALSE(preview.wait_for_line(line).empty()) << preview.output().substr(0, 20000);
      expect_timing_line(preview, path);
      EXPECT_EQ(preview.count_lines({"❌ ", path + " "}), 1) << preview.output().substr(0, 20000);
    }
    // Nothing of the cause reached the client, and the page is still there.
    EXPECT_EQ(e2e::http_request("GET", preview.url("/")).status, 200);
  }
}

// The startup snapshot of the build's server bundle, written by `brisendal build --snapshot` to
// server.bin beside it (where `preview --snapshot` reads it).
void write_snapshot(const fs::path& build) {
  const fs::path project = build.parent_path() / "snapshot-project";
  e2e::copy_tree(build, project / ".brisendal");
  const auto run = e2e::run_process(BRISENDAL_PATH, {"build", project.string(), "--snapshot", "--snapshot-output",
                                                     (build / "server.bin").string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  ASSERT_TRUE(fs::exists(build / "server.bin")) << run.out;
}

// A request ended by the heap limit or the time limit, or by a platform call that failed and
// was not caught, leaves one error line naming its method, path, request id, status and cause;
// so does one run from the bundle's startup snapshot.
TEST(RequestLimits, EachFailedRequestLeavesOneLineWithItsCause) {
  constexpr const char* k_code = R"(
async function handleRequest(req) {
  const path = new URL(req.url).pathname;
  if (path === '/heap') { const keep = []; for (;;) keep.push(new Array(1e6).fill(path)); }
  if (path === '/spin') { for (;;) {} }
  if (path === '/store-big') await platform.storage.put('big', 'x'.repeat(200 * 1024 * 1024));
  if (path === '/store-refused') await platform.storage.put('../outside', 'data');
  if (path === '/unavailable') return new Response('later', { status: 503 });
  return new Response('ok');
}
)";
  e2e::TempDir dir("request-limits-");
  const fs::path build = dir.path() / "build";
  fs::create_directories(build / "static");
  e2e::write_file(build / "manifest.json", k_page_manifest);
  e2e::write_file(build / "static" / "index.html", "<h1>home</h1>");
  e2e::write_file(build / "server.js", k_code);
  ASSERT_NO_FATAL_FAILURE(write_snapshot(build));
  struct Row {
    std::string path;
    std::vector<std::string> options;
    std::vector<std::string> line;  // in the request's one line, beside its method, path and id
  };
  const std::vector<Row> rows = {
      {"/heap", {"--memory-limit", "64"}, {"❌ Request failed in ", "status 500)", "memory limit reached (64 MB)"}},
      {"/spin", {"--timeout", "1"}, {"❌ Request failed in ", "status 500)", "time limit reached (request time limit 1000 ms)", "Worker timeout after"}},
      {"/spin", {"--timeout", "1", "--snapshot"}, {"❌ Request failed in ", "status 500)", "time limit reached (request time limit 1000 ms)", "Worker timeout after"}},
      {"/store-big", {}, {"❌ Request handler failed in ", "status 500)", "Storage put error: ", "File size exceeds maximum 104857600"}},
      {"/store-refused", {}, {"❌ Request handler failed in ", "status 500)", "Invalid key"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path + (row.options.empty() ? "" : " " + row.options.back()));
    Preview preview(build, {}, row.options, k_development);
    ASSERT_TRUE(preview.ready()) << preview.output();
    const auto answer = e2e::http_request("GET", preview.url(row.path));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "Internal Server Error\n");
    std::vector<std::string> line = {" error brisendal::", "GET " + row.path + " (request id req-"};
    line.insert(line.end(), row.line.begin(), row.line.end());
    ASSERT_FALSE(preview.wait_for_line(line).empty()) << preview.output().substr(0, 20000);
    expect_timing_line(preview, row.path);
    // The server goes on, and the failure left no second line.
    EXPECT_EQ(e2e::http_request("GET", preview.url("/fine")).status, 200);
    ASSERT_FALSE(preview.wait_for_line({" info brisendal::", "📊 Request completed: /fine - "}).empty()) << preview.output();
    EXPECT_EQ(preview.count_lines({"❌ ", "GET " + row.path + " "}), 1) << preview.output().substr(0, 20000);
    EXPECT_EQ(preview.count_lines({"❌ "}), 1) << preview.output().substr(0, 20000);
  }
}

// An answer with a server-error status leaves the same timing line as any other.
TEST_F(RuntimeFailures, ServerErrorAnswersKeepTheFixedTimingLine) {
  e2e::write_file(build() / "server.js", "function handleRequest() { return new Response('later', { status: 503 }); }\n");
  Preview preview(build(), {}, {}, k_development);
  ASSERT_TRUE(preview.ready()) << preview.output();
  EXPECT_EQ(e2e::http_request("GET", preview.url("/unavailable")).status, 503);
  expect_timing_line(preview, "/unavailable");
}

TEST_F(RuntimeFailures, HeadersRefuseBreakingValuesAtTheCall) {
  Preview preview(build(), {}, {}, k_development);
  ASSERT_TRUE(preview.ready()) << preview.output();
  const auto answer = e2e::http_request("GET", preview.url("/headers"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body,
            R"({"init":"TypeError","append_lf":"TypeError","set_cr":"TypeError","set_nul":"TypeError",)"
            R"("bad_name":"TypeError","response":"TypeError","trimmed":"\"v\""})");
}

// The runtime's own start-up lines are debug log lines: absent by default, present with
// --debug; the application's console output is printed either way.
TEST_F(RuntimeFailures, StartUpLinesAreDebugLogAndTheApplicationOutputStays) {
  const std::vector<std::string> own = {"Web APIs initialized successfully", "[Platform] KV ops are available",
                                        "Checking for handleRequest"};
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "--debug" : "default");
    Preview preview(build(), debug ? std::vector<std::string>{"--debug"} : std::vector<std::string>{}, {},
                    k_development);
    ASSERT_TRUE(preview.ready()) << preview.output();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(e2e::http_request("GET", preview.url("/app")).status, 200);
    ASSERT_FALSE(preview.wait_for_line({"app-line /app"}).empty()) << preview.output();
    if (debug) {
      for (const auto& line : own) EXPECT_FALSE(preview.wait_for_line({line}).empty()) << line;
    } else {
      const std::string out = preview.output();
      for (const auto& line : own) EXPECT_EQ(out.find(line), std::string::npos) << line << " in:\n" << out;
    }
  }
}

TEST_F(RuntimeFailures, RefusedRequestsSayHowToGetIn) {
  Preview preview(build(), {}, {}, {});
  ASSERT_TRUE(preview.ready()) << preview.output();
  const auto answer = e2e::http_request("GET", preview.url("/app"));
  EXPECT_EQ(answer.status, 401);
  for (const std::string& text : {"Authentication failed", "BRISENDAL_ENVIRONMENT=development", "BRISENDAL_ACCEPTED_CREDENTIALS"})
    EXPECT_NE(answer.body.find(text), std::string::npos) << text << " in:\n" << answer.body;
  EXPECT_FALSE(preview.wait_for_line({"application requests are refused", "BRISENDAL_ENVIRONMENT=development",
                                      "BRISENDAL_ACCEPTED_CREDENTIALS"})
                   .empty())
      << preview.output();
}

struct Burst {
  std::map<long, int> statuses;
  std::vector<e2e::HttpAnswer> refused;  // the 429 answers
  double seconds = 0;                    // how long the burst took, measured
};

// `count` requests at once, each on its own thread.
Burst burst(const std::string& url, int count, const e2e::HeaderList& headers = {}) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<e2e::HttpAnswer>> answers;
  for (int i = 0; i < count; ++i)
    answers.push_back(std::async(std::launch::async, [&] { return e2e::http_request("GET", url, headers); }));
  Burst out;
  for (auto& f : answers) {
    auto a = f.get();
    ++out.statuses[a.status];
    if (a.status == 429) out.refused.push_back(std::move(a));
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

std::string counts(const Burst& b) {
  std::string out;
  for (const auto& [status, n] : b.statuses) out += std::to_string(status) + "×" + std::to_string(n) + " ";
  return out + "in " + std::to_string(b.seconds) + " s";
}

// A function route, /fn/rate, answered by the build's functions bundle with "function " and the
// path (the server bundle would answer "ok " and the path).
void add_function_route(const fs::path& build) {
  std::string manifest = k_manifest;
  const std::string none = R"("functions": [])";
  manifest.replace(manifest.find(none), none.size(),
                   R"("functions": [{"path": "/fn/rate", "name": "rate", "methods": ["GET"]}])");
  e2e::write_file(build / "manifest.json", manifest);
  e2e::write_file(build / "functions.js",
                  "function handleRequest(req) { return new Response('function ' + new URL(req.url).pathname); }\n");
}

// --max-rps 2 in development mode: a bucket of 4 that regains 2 tokens a second, kept for the
// life of the server, on each way a request reaches the tenant's code: the server bundle, a
// function route (a runtime of its own per request) and the bundle's startup snapshot. A burst of
// 40 passes no more than the bucket plus what refilled while it ran; the rest are 429 with
// Retry-After; after a pause a request passes again.
TEST_F(RuntimeFailures, TheTenantsRequestRateHoldsAcrossRequests) {
  add_function_route(build());
  ASSERT_NO_FATAL_FAILURE(write_snapshot(build()));
  const struct Row {
    const char* way;
    const char* path;
    std::vector<std::string> options;
    const char* answer;  // tells which code ran
  } rows[] = {{"server bundle", "/app", {}, "ok /app"},
              {"function route", "/fn/rate", {}, "function /fn/rate"},
              {"snapshot", "/app", {"--snapshot"}, "ok /app"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.way);
    std::vector<std::string> options = {"--max-rps", "2"};
    options.insert(options.end(), row.options.begin(), row.options.end());
    Preview preview(build(), {}, options, k_development);
    ASSERT_TRUE(preview.ready()) << preview.output();
    ASSERT_EQ(e2e::http_request("GET", preview.url(row.path)).body, row.answer);
    const Burst b = burst(preview.url(row.path), 40);
    std::cout << "[ burst of 40 at --max-rps 2, " << row.way << " ] " << counts(b) << "\n";
    const int passed = b.statuses.count(200) ? b.statuses.at(200) : 0;
    EXPECT_GE(passed, 1) << counts(b);
    EXPECT_LE(passed, 4 + static_cast<int>(2 * b.seconds) + 1) << counts(b);
    EXPECT_EQ(passed + static_cast<int>(b.refused.size()), 40) << counts(b);
    ASSERT_FALSE(b.refused.empty()) << counts(b);
    for (const auto& a : b.refused) {
      EXPECT_EQ(a.body, R"({"error":"Rate limit exceeded"})");
      EXPECT_EQ(a.one("retry-after"), "1");
      EXPECT_EQ(a.one("content-type"), "application/json");
    }
    // Tokens come back at the stated rate: after waiting as Retry-After says, a request passes.
    long status = 0;
    for (int attempt = 0; attempt < 10 && status != 200; ++attempt) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      status = e2e::http_request("GET", preview.url(row.path)).status;
    }
    EXPECT_EQ(status, 200);
  }
}

// Production tenants by credential: while tenant A floods far past its rate, tenant B's
// requests are still answered.
TEST_F(RuntimeFailures, OneTenantsFloodDoesNotKeepAnotherOut) {
  Preview preview(build(), {}, {"--max-rps", "1"}, {{"BRISENDAL_ACCEPTED_CREDENTIALS", "tenant-a-key,tenant-b-key"}});
  ASSERT_TRUE(preview.ready()) << preview.output();
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    while (flooding) (void)burst(preview.url("/app"), 32, {{"Authorization", "Bearer tenant-a-key"}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int b_passed = 0;
  for (int i = 0; i < 2; ++i) {
    const auto answer = e2e::http_request("GET", preview.url("/app"), {{"Authorization", "Bearer tenant-b-key"}});
    if (answer.status == 200) ++b_passed;
    EXPECT_EQ(answer.status, 200) << answer.body;
  }
  flooding = false;
  flood.join();
  EXPECT_EQ(b_passed, 2);
}

// Holds its answer for the milliseconds its path names (/hold/1500/a), with a line in the output
// when it starts and one just before it answers.
constexpr const char* k_holding_server = R"(
async function handleRequest(req) {
  const path = new URL(req.url).pathname;
  console.log('start ' + path);
  await new Promise((r) => setTimeout(r, Number(path.split('/')[2])));
  console.log('end ' + path);
  return new Response('held ' + path);
}
)";

// A production tenant runs one request at a time: a request that comes while another holds the
// tenant's permit waits for it (starts only after the first has answered), and one that waits
// longer than the tenant's queue timeout (5 s) is answered 503 with Retry-After without running.
TEST_F(RuntimeFailures, TheTenantsConcurrencyCapQueuesAndItsQueueTimesOut) {
  e2e::write_file(build() / "server.js", k_holding_server);
  Preview preview(build(), {}, {"--production-mode"}, {{"BRISENDAL_ACCEPTED_CREDENTIALS", "cap-key"}});
  ASSERT_TRUE(preview.ready()) << preview.output();
  const e2e::HeaderList key = {{"Authorization", "Bearer cap-key"}};
  auto get = [&](const std::string& path) {
    return std::async(std::launch::async, [&, path] { return e2e::http_request("GET", preview.url(path), key); });
  };

  auto first = get("/hold/1500/first");
  ASSERT_FALSE(preview.wait_for_line({"start /hold/1500/first"}).empty()) << preview.output();
  const auto second = e2e::http_request("GET", preview.url("/hold/0/second"), key);
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(first.get().status, 200);
  const std::string out = preview.output();
  const auto first_end = out.find("end /hold/1500/first");
  const auto second_start = out.find("start /hold/0/second");
  ASSERT_NE(first_end, std::string::npos) << out;
  ASSERT_NE(second_start, std::string::npos) << out;
  EXPECT_GT(second_start, first_end) << "the second request ran beside the first:\n" << out;

  auto holder = get("/hold/9000/holder");
  ASSERT_FALSE(preview.wait_for_line({"start /hold/9000/holder"}).empty()) << preview.output();
  const auto waited = e2e::http_request("GET", preview.url("/hold/0/waited"), key);
  EXPECT_EQ(waited.status, 503) << waited.body;
  EXPECT_EQ(waited.body, "Service Unavailable\n");
  EXPECT_EQ(waited.one("retry-after"), "1");
  EXPECT_EQ(holder.get().status, 200);
  EXPECT_EQ(preview.output().find("start /hold/0/waited"), std::string::npos) << preview.output();
}

}  // namespace
