// Route decisions (function routes, prerendered pages, assets, dynamic patterns, include and
// exclude lists) and the router's bounded decision cache.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <future>

#include "common/async/scheduler.hpp"
#include "common/log.hpp"
#include "site/routing.hpp"

namespace site::manifest {
// Readable decisions in failure messages.
void PrintTo(const RouteDecision& d, std::ostream* os) {
  // The array is indexed by the numeric value of kind, so its order has to follow the enumerators
  // of RouteDecision's kind; adding or moving an enumerator means changing this list too.
  static constexpr const char* kNames[] = {"Prerendered", "StaticAsset", "Dynamic", "Function", "NotFound"};
  *os << kNames[static_cast<int>(d.kind)] << "(" << d.value << ")";
}
}  // namespace site::manifest

namespace {

using site::manifest::FunctionRoute;
using site::manifest::FunctionsConfig;
using site::manifest::Manifest;
using site::manifest::RouteDecision;
using site::routing::Router;

// Passing std::nullopt as the name gives a route that can match a path but has no function to
// name, which the fall-through cases below rely on.
FunctionRoute route(std::string path, std::optional<std::string> name) {
  return FunctionRoute{std::move(path), std::move(name), {"GET"}, std::nullopt};
}

// The two route lists land in different places: section sits behind the enabled flag, while
// routing goes into m.routing.functions, which the flag does not switch off.
Manifest functions_manifest(bool enabled, std::vector<FunctionRoute> section, std::vector<FunctionRoute> routing) {
  Manifest m;
  m.functions = FunctionsConfig{enabled, "functions.js", std::move(section), {}};
  m.routing.functions = std::move(routing);
  // Listed in every manifest built here, so a row for "/api/both" shows whether a function or the
  // prerendered page won.
  m.routing.prerendered = {"/api/both"};
  return m;
}

struct Row {
  std::string path;
  RouteDecision expected;
};

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the trace
// names the path that failed.
void check(const Manifest& m, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE("path '" + row.path + "'");
    EXPECT_EQ(m.route_decision(row.path), row.expected);
  }
}

const RouteDecision kDynamic = RouteDecision::dynamic();
const RouteDecision kNotFound = RouteDecision::not_found();

// These manifests have no include list, so a path that nothing claims ends as Dynamic, not
// NotFound. That is why the misses expect kDynamic: "/api/hellox" shows that ignoring trailing
// slashes does not turn into prefix matching.
TEST(RouteDecision, FunctionRoutes) {
  const auto fn = RouteDecision::function;
  // The functions section tolerates trailing slashes either way; "routing" "functions" does not.
  check(functions_manifest(true, {route("/api/hello", "hello"), route("/api/slash/", "slash")},
                           {route("/r/exact", "exact")}),
        {{"/api/hello", fn("hello")},
         {"/api/hello/", fn("hello")},
         {"/api/hello///", fn("hello")},
         {"/api/slash", fn("slash")},
         {"/api/slash/", fn("slash")},
         {"/api/hellox", kDynamic},
         {"/r/exact", fn("exact")},
         {"/r/exact/", kDynamic}});
  // A disabled section is skipped; "routing" "functions" is still consulted.
  check(functions_manifest(false, {route("/a", "a")}, {route("/b", "b")}), {{"/a", kDynamic}, {"/b", fn("b")}});
  // A matching route without a name is passed over; a later named one decides; functions win over
  // prerendered pages.
  check(functions_manifest(true, {route("/api/both", std::nullopt), route("/api/both", "second")}, {}),
        {{"/api/both", fn("second")}});
  // With the unnamed route alone there is no function to pick, so the decision falls through to
  // the prerendered list.
  check(functions_manifest(true, {route("/api/both", std::nullopt)}, {}),
        {{"/api/both", RouteDecision::prerendered("/api/both")}});
}

TEST(RouteDecision, PrerenderedPagesAndAssets) {
  Manifest m;
  // "/" is listed without "/index.html" yet must still give the index file, "/docs/" has its index
  // file listed beside it, and "/blog" is in both lists to show precedence.
  m.routing.prerendered = {"/", "/about.html", "/docs/index.html", "/docs/", "/blog"};
  m.routing.assets = {"/favicon.png", "/blog"};
  const auto pre = RouteDecision::prerendered;
  // Page lookup trims whitespace, including the UTF-8 forms of U+00A0 and U+3000, and treats an
  // empty result as "/". It then tolerates a trailing slash and a missing ".html", so "/about/"
  // reaches "/about.html". Asset lookup is stricter: another case, a doubled slash or a trailing
  // slash misses and ends as Dynamic.
  check(m, {
               // A listed directory is served from its index file, never from the directory entry.
               {"/", pre("/index.html")},
               {"", pre("/index.html")},
               {" \t\n", pre("/index.html")},
               {"/docs/", pre("/docs/index.html")},
               {"/docs", kDynamic},
               {"/about", pre("/about.html")},
               {"/about/", pre("/about.html")},
               {"/about.html", pre("/about.html")},
               {" /about ", pre("/about.html")},
               {"\xC2\xA0/about\xE3\x80\x80", pre("/about.html")},
               {"/blog", pre("/blog")},  // prerendered wins over the asset
               {"/favicon.png", RouteDecision::static_asset("/favicon.png")},
               {"/favicon.png/", kDynamic},
               {"/FAVICON.PNG", kDynamic},
               {"//favicon.png", kDynamic},
           });
  // "/index" gains ".html" and matches, but "/docs/" does not borrow the root index, because no
  // "/docs/index.html" is listed.
  Manifest index_only;
  index_only.routing.prerendered = {"/index.html"};
  check(index_only, {{"/", pre("/index.html")}, {"/index", pre("/index.html")}, {"/docs/", kDynamic}});
  // A directory entry with an ".html" sibling and no listed index file resolves to the sibling,
  // not to a made-up "/guide/index.html".
  Manifest html_sibling;
  html_sibling.routing.prerendered = {"/guide/", "/guide.html"};
  check(html_sibling, {{"/guide/", pre("/guide.html")}});
}

// Path forms a client may send to reach a listed file or escape a pattern: nothing is decoded,
// collapsed or case-folded, so only the exact listed text reaches a file decision.
TEST(RouteDecision, PathFormVariantsDecideNoOtherFile) {
  Manifest m;
  m.routing.prerendered = {"/about.html"};
  m.routing.assets = {"/app.js"};
  m.routes.include = {"/public/*"};
  m.routes.exclude = {"/public/secret/*"};
  check(m, {{"/ABOUT", kNotFound},
            {"/about/.", kNotFound},
            {"/./about", kNotFound},
            {"/about%2ehtml", kNotFound},
            {"/x/../app.js", kNotFound},
            {"/app.js%00", kNotFound},
            {"/APP.JS", kNotFound},
            {"/public/secret/x", kNotFound},
            {"/public/secret", kNotFound},
            {"/public//secret/x", RouteDecision::dynamic()},  // not collapsed: not a file either
            {"/public/Secret/x", RouteDecision::dynamic()},
            {"/public/secretive", RouteDecision::dynamic()},
            {std::string(4096, '/'), kNotFound},
            {"/public/" + std::string(100000, 'a'), RouteDecision::dynamic()}});
}

TEST(RouteDecision, PatternsMatchWholeSegments) {
  const std::vector<std::tuple<std::string, std::string, bool>> rows = {
      {"/anything/at/all", "/*", true}, {"", "/*", true},           {"/api", "/api/*", true},
      {"/api/x", "/api/*", true},       {"/api/", "/api/*", true},   {"/apiary", "/api/*", false},
      {"/ap", "/api/*", false},         {"/api/x/y", "/api/*/*", true}, {"/x", "/*/*", true},
      {"/api", "/api", true},           {"/api/x", "/api", false},   {"/api/x", "/api/x*", false},
      {"/api/x*", "/api/x*", true},     {"/api/v1/x", "/api/v1/*", true}, {"/api/v10", "/api/v1/*", false},
  };
  for (const auto& [path, pattern, expected] : rows) {
    EXPECT_EQ(Manifest::matches_pattern(path, pattern), expected) << path << " ~ " << pattern;
  }
}

// One manifest is changed step by step, so each check depends on the settings left by the ones
// before it. The order of strength shown is dynamic patterns, then exclude, then include.
TEST(RouteDecision, DynamicPatternsThenIncludeAndExclude) {
  Manifest m;
  m.routes.include = {"/app/*"};
  check(m, {{"/app/x", kDynamic}, {"/app", kDynamic}, {"/other", kNotFound}, {"/apple", kNotFound}});
  m.routes.exclude = {"/app/private/*"};
  check(m, {{"/app/private/x", kNotFound}, {"/app/privateer", kDynamic}});
  // The path is still excluded, so a Dynamic answer can only come from this pattern being
  // consulted before the exclude list.
  m.routing.dynamic.api = "/app/*";
  check(m, {{"/app/private/x", kDynamic}});
  // Cleared so that the next result is owed to serverRoutes alone.
  m.routing.dynamic.api.reset();
  m.routing.dynamic.serverRoutes = "/app/private/*";
  check(m, {{"/app/private/x", kDynamic}, {"/other", kNotFound}});

  // With no lists at all the fallback is Dynamic for any text, even percent escapes and bytes that
  // are not valid UTF-8.
  const Manifest empty;
  check(empty, {{"/", kDynamic}, {"/x/y", kDynamic}, {"%2e%2e/x", kDynamic}, {"\xff\xfe", kDynamic}});
}

TEST(RouteDecision, DebugLinesDescribeTheDecision) {
  Manifest m;
  // The embedded quote shows that the logged list escapes its entries, so the log line has a
  // backslash before it.
  m.routing.prerendered = {"/", "/q\"uote"};
  common::log::CaptureGuard capture(spdlog::level::debug);
  EXPECT_EQ(m.route_decision(" / "), RouteDecision::prerendered("/index.html"));
  EXPECT_TRUE(capture.sink().contains("🔍 Checking path: ' / ' (normalized: '/')"));
  EXPECT_TRUE(capture.sink().contains("Checking if '/' is prerendered. Available: [\"/\", \"/q\\\"uote\"]"));
  EXPECT_TRUE(capture.sink().contains("Direct match found for '/'"));
  EXPECT_TRUE(capture.sink().contains("✅ Path '/' is prerendered -> '/index.html'"));
  // Emptied so the checks below cannot be met by lines from the first decision.
  capture.sink().clear();
  m.route_decision("/docs");
  EXPECT_TRUE(capture.sink().contains("No prerendered match for '/docs'"));
  EXPECT_TRUE(capture.sink().contains("❌ Path '/docs' is NOT prerendered"));
}

TEST(Router, CacheHoldsAtMostItsCapacityAndKeepsRawKeys) {
  Manifest m;
  m.routing.prerendered = {"/about.html"};
  m.routes.include = {"/p/*"};
  Router router(m);
  common::async::SingleThreadScheduler s;
  EXPECT_EQ(s.block_on(router.route(" /about ")), RouteDecision::prerendered("/about.html"));
  EXPECT_EQ(s.block_on(router.route("/about")), RouteDecision::prerendered("/about.html"));
  EXPECT_EQ(s.block_on(router.cached_paths()), 2u);  // cached under the text as passed
  // Two entries exist already, so this adds k_cache_capacity - 2 more. The loop ends only because
  // each new path grows the cache by one.
  for (int i = 0; s.block_on(router.cached_paths()) < Router::k_cache_capacity; ++i) {
    EXPECT_EQ(s.block_on(router.route("/p/" + std::to_string(i))), kDynamic);
  }
  // The cache is full by now. Asking twice checks that paths arriving after that point get the
  // right answer on a repeat as well, while the count stays at the limit.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(s.block_on(router.route("/beyond")), kNotFound);
    EXPECT_EQ(s.block_on(router.route("/p/beyond")), kDynamic);
  }
  EXPECT_EQ(s.block_on(router.cached_paths()), Router::k_cache_capacity);
  EXPECT_EQ(s.block_on(router.route("/about")), RouteDecision::prerendered("/about.html"));
}

// Many tasks on several threads routing overlapping paths: every answer is right and the cache
// ends bounded with each path once.
TEST(Router, ConcurrentCallersAgree) {
  Manifest m;
  m.routing.assets = {"/a.css"};
  m.routes.include = {"/ok/*"};
  // Declared before the pool, so it is destroyed after the pool and its threads.
  auto router = std::make_shared<Router>(m);
  common::async::MultiThreadScheduler pool(4);
  std::vector<std::string> paths;
  // Every third path is "/a.css" and the other 1000 are distinct, which makes 1001 different
  // paths. The final check therefore needs k_cache_capacity to be at most 1001, or the cache would
  // not fill.
  for (int i = 0; i < 1500; ++i) paths.push_back(i % 3 == 0 ? "/a.css" : "/ok/" + std::to_string(i));
  std::vector<std::future<RouteDecision>> results;
  for (const auto& p : paths) {
    // use_future turns each coroutine into a std::future, and an exception thrown inside it would
    // resurface from get() below.
    results.push_back(boost::asio::co_spawn(pool.executor(), router->route(p), boost::asio::use_future));
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Results are matched to paths by index, so the order in which the tasks finish does not
    // matter. Waiting for all of them also means the count below is read when no route call is
    // still running.
    EXPECT_EQ(results[i].get(), paths[i] == "/a.css" ? RouteDecision::static_asset("/a.css") : kDynamic);
  }
  EXPECT_EQ(common::async::block_on(pool.executor(), router->cached_paths()), Router::k_cache_capacity);
}

}  // namespace
