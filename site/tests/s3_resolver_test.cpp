// The S3 resolver: key derivation, metadata mapping, error texts and the 300 s cache, against
// the S3 test server and against a scripted transport for what a real server cannot be made to do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "common/async/clock.hpp"
#include "common/digest.hpp"
#include "common/log.hpp"
#include "platform/storage/s3_client/credentials.hpp"
#include "platform/tests/loopback_http_server.hpp"
#include "platform/tests/s3_test_server.hpp"
#include "platform/tests/storage_test_util.hpp"
#include "site/file_resolver/s3.hpp"

namespace site::file_resolver {
namespace {

using namespace std::chrono_literals;
using error::ServerErrorKind;
using platform::storage::s3_client::ClientConfig;
using platform::storage::s3_client::Credentials;
using platform::storage::s3_client::HttpRequest;
using platform::storage::s3_client::HttpResponse;
using platform::storage::s3_client::PutObjectInput;
using platform::storage::s3_client::S3Client;
using platform::storage::s3_client::TransportError;
using common::testing::EnvGuard;
using platform::storage::testing::LoopbackHttpServer;
using platform::storage::testing::run;
using platform::storage::testing::S3TestServer;
using platform::tenant::TenantContext;
using ::testing::MatchesRegex;

// The tenant id is "t1" for every context made here, so two contexts with different deployments
// still count as the same tenant unless a test overwrites tenant_id.
TenantContext deployed(std::string deployment) {
  return TenantContext::production_with_deployment("t1", std::move(deployment),
                                                   platform::tenant::TenantLimits::free_tier(), {}, {});
}

// Answers every request from a script and records the URLs asked for.
struct ScriptedTransport {
  // Held while answer runs too, so scripted answers are given one at a time. Tests read urls and
  // replace answer without it, which is sound only between requests, after run() has returned.
  std::mutex mutex;
  std::vector<std::string> urls;
  // Left empty by default. Calling an empty std::function throws, so a test that sets no answer
  // would also notice an unexpected request.
  std::function<common::Result<HttpResponse, TransportError>(const HttpRequest&)> answer;

  // The returned callable keeps a pointer to this object, so the ScriptedTransport must outlive
  // every client and resolver built on it. The tests declare it first for that reason.
  auto as_transport() {
    return [this](const HttpRequest& r) {
      std::lock_guard lock(mutex);
      urls.push_back(r.url);
      return answer(r);
    };
  }
};

// A named constant because the log test signs with this text and then searches the captured lines
// for the same text.
constexpr const char* kSecret = "wJalrXUtnFEMI-resolver-test-secret";

// The host in the endpoint is never contacted, since each request goes to the script; it only
// shows up in the recorded URLs.
S3Client scripted_client(ScriptedTransport& t) {
  return S3Client(ClientConfig{"us-east-1", "http://s3.test", Credentials{"AKIDRESOLVER", kSecret, "session-tok"},
                               t.as_transport(), {}});
}

TEST(S3ResolverKeys, DeploymentThenPrefixThenThePathAlone) {
  ScriptedTransport t;
  // Three resolvers over one transport differ only in their prefix: none, one without a trailing
  // slash and one with it.
  S3Resolver plain("b", std::nullopt, scripted_client(t));
  S3Resolver site("b", "site", scripted_client(t));
  S3Resolver site_slash("b", "site/", scripted_client(t));
  auto dev = TenantContext::development();
  auto d1 = deployed("deploys/t1/");
  auto slashes = deployed("///");

  struct Row {
    const S3Resolver* resolver;
    std::string path;
    const TenantContext* tenant;
    // std::nullopt means the path must be refused, which also sends the row through resolve() in
    // the loop below.
    std::optional<std::string> key;
  };
  // Leading slashes of the path are dropped before joining. A prefix is used as given, so "site/"
  // yields "site//index.html", while a deployment loses its trailing slashes and replaces the
  // prefix: "deploys/t1/" gives "deploys/t1/index.html" even on the "site" resolver. A deployment
  // of "///" is trimmed to nothing and still joined with a slash, giving "/index.html". A "."
  // segment is kept, a ".." segment is refused. The NUL row passes its length because the string
  // would otherwise end at "/a".
  const Row rows[] = {
      {&plain, "/assets/app.js", nullptr, "assets/app.js"},
      {&plain, "//assets/app.js", &dev, "assets/app.js"},
      {&site, "/index.html", nullptr, "site/index.html"},
      {&site_slash, "/index.html", nullptr, "site//index.html"},
      {&site, "/index.html", &d1, "deploys/t1/index.html"},
      {&plain, "/index.html", &slashes, "/index.html"},
      {&plain, "/a/./b.txt", nullptr, "a/./b.txt"},
      // Refused: another key than it reads as, or no object at all.
      {&site, "/../other/index.html", nullptr, std::nullopt},
      {&site, "/a/../../x", &d1, std::nullopt},
      {&plain, "..", nullptr, std::nullopt},
      {&plain, std::string("/a\0b", 4), nullptr, std::nullopt},
      {&plain, "/", nullptr, std::nullopt},
      {&plain, "", nullptr, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.resolver->resolve_key(row.path, row.tenant), row.key) << row.path;
    // A refusal surfaces as StaticFileNotFound carrying the path as the caller wrote it, not a
    // derived key. Rows with a key are not fetched, so the URL list must stay empty for the whole
    // table.
    if (!row.key) {
      auto r = run(row.resolver->resolve(row.path, row.tenant));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ServerErrorKind::StaticFileNotFound);
      EXPECT_EQ(r.error().text(), row.path);
    }
  }
  EXPECT_TRUE(t.urls.empty());  // refused paths never reach S3
}

TEST(S3ResolverScripted, AbsentHeadersAndFailuresWithoutSecretsInLogsOrMessages) {
  ScriptedTransport t;
  // A successful answer with no headers at all, so each metadata field has to come from a default,
  // stay unset or be taken from the body; the size of 3 is the length of "raw".
  t.answer = [](const HttpRequest&) -> common::Result<HttpResponse, TransportError> {
    HttpResponse r;
    r.status = 200;
    r.body = "raw";
    return r;
  };
  S3Resolver r("bucket", std::nullopt, scripted_client(t));
  auto bare = run(r.resolve("/odd path/x.html", nullptr));
  ASSERT_TRUE(bare.ok()) << bare.error().to_string();
  EXPECT_EQ(bare->metadata.content_type, "application/octet-stream");  // the extension is not consulted
  EXPECT_FALSE(bare->metadata.etag);
  EXPECT_FALSE(bare->metadata.cache_control);
  EXPECT_FALSE(bare->metadata.last_modified);
  EXPECT_EQ(bare->metadata.size, 3u);
  // The key reaches the transport encoded and unnormalised.
  EXPECT_EQ(t.urls.back(), "http://s3.test/bucket/odd%20path/x.html");
  // "?" and "#" have to be escaped or they would start a query or a fragment and a different
  // object would be asked for. The "./" stays because S3 keys are plain text, not paths to be
  // resolved.
  ASSERT_TRUE(run(r.resolve("/a?b#c/./d", nullptr)).ok());
  EXPECT_EQ(t.urls.back(), "http://s3.test/bucket/a%3Fb%23c/./d");

  // Opened after the successful fetches, so the lines searched below come from the failing ones.
  common::log::CaptureGuard capture;
  // The flag in TransportError picks the wording: true reads as a timeout, false as a dispatch
  // failure. The transport's own text does not appear in the error returned to the caller.
  const std::pair<TransportError, std::string> failures[] = {
      {TransportError{"Failed to connect to s3.test port 80", false}, "dispatch failure"},
      {TransportError{"Operation timed out after 30000 milliseconds", true}, "request has timed out"},
  };
  for (const auto& [failure, reason] : failures) {
    // Captured by copy because the closure is stored in t.answer and so lives longer than this
    // pass of the loop.
    t.answer = [failure](const HttpRequest&) -> common::Result<HttpResponse, TransportError> {
      return common::Err(failure);
    };
    auto e = run(r.resolve("/gone.txt", nullptr));
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().to_string(), "S3 error: Failed to get S3 object (bucket: bucket, key: gone.txt): " + reason);
  }
  // A refusal by S3 is reported to the caller only as "service error"; its code goes to the log,
  // which is checked below.
  t.answer = [](const HttpRequest&) -> common::Result<HttpResponse, TransportError> {
    HttpResponse r;
    r.status = 403;
    r.body = "<Error><Code>SignatureDoesNotMatch</Code><Message>denied</Message></Error>";
    return r;
  };
  EXPECT_EQ(run(r.resolve("/denied.txt", nullptr)).error().to_string(),
            "S3 error: Failed to get S3 object (bucket: bucket, key: denied.txt): service error");
  EXPECT_TRUE(capture.sink().contains("S3 resolver: Failed to get object from S3 - Bucket: bucket, Key: gone.txt"));
  EXPECT_TRUE(capture.sink().contains("SignatureDoesNotMatch"));  // the cause is in the log
  // Looks through every captured line, not just the expected ones, for the secret, the session
  // token and the marks of a signed request.
  for (const auto& line : capture.sink().messages()) {
    for (const char* secret : {kSecret, "session-tok", "AWS4-HMAC-SHA256", "Signature=", "X-Amz-"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  EXPECT_FALSE(r.cache().holds("gone.txt"));  // failures are not cached
}

// Leaves the credential chain only what a test sets: no keys, no files, no container endpoint
// and the instance metadata service off.
void clear_credential_chain(EnvGuard& env, const common::testing::TempDir& empty) {
  // AWS_REGION is not in this list, so a test that depends on the region has to set or clear it
  // itself.
  for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                           "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                           "AWS_CONTAINER_AUTHORIZATION_TOKEN", "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
                           "AWS_EC2_METADATA_SERVICE_ENDPOINT"}) {
    env.set(name, std::nullopt);
  }
  // Without this the chain could go on to query the instance metadata address over the network,
  // making the result depend on the machine the test runs on.
  env.set("AWS_EC2_METADATA_DISABLED", "true");
  // Both variables name a file that does not exist in the empty directory, and HOME is moved there
  // as well, so the default locations under the real home directory are out of reach.
  env.set("AWS_SHARED_CREDENTIALS_FILE", (empty.path() / "none").string());
  env.set("AWS_CONFIG_FILE", (empty.path() / "none").string());
  env.set("HOME", empty.str());
}

TEST(S3ResolverScripted, NoClientFromTheEnvironmentFailsEveryFetchWithItsReason) {
  common::testing::TempDir empty;
  EnvGuard env;
  clear_credential_chain(env, empty);
  // The two rounds fail at different stages, yet the caller must see the same message in both.
  for (std::optional<std::string> region : {std::optional<std::string>(), std::optional<std::string>("eu-west-1")}) {
    // Without a region there is no client; with one, no credentials are found at the first fetch.
    env.set("AWS_REGION", region);
    // The empty last argument leaves the resolver to get its client from the environment, so the
    // variables have to be set before this line. Construction itself does not report the problem;
    // it comes out at resolve().
    S3Resolver r("bucket", "site", {});
    auto e = run(r.resolve("/index.html", nullptr));
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().to_string(),
              "S3 error: Failed to get S3 object (bucket: bucket, key: site/index.html): failed to construct request");
  }
}

// An answer whose head promises more body than arrives, or whose body cannot be kept, is a body
// failure; one that fails before its head is a failed request.
TEST(S3ResolverScripted, BodiesCutShortAreReadFailuresAndNotCached) {
  // Atomic because the test changes it while the server's handler may read it, and declared before
  // the server so that it outlives the handler that refers to it.
  std::atomic<int> whole = 0;
  LoopbackHttpServer server([&](const LoopbackHttpServer::Request& r) -> std::string {
    // The head is complete but only 12 of the promised 100 bytes follow, so the failure falls in
    // the body and reads as a streaming error.
    if (r.target.ends_with("/cut.html")) {
      return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\n<h1>only ten";
    }
    // The body is cut short here too, but the 403 status decides first, so this counts as a
    // service error and not as a read failure.
    if (r.target.ends_with("/denied-cut.html")) {
      return "HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\n<Error>";
    }
    // The connection ends inside a header name, before the blank line that closes the head, so
    // there is no response to interpret.
    if (r.target.ends_with("/head-only.html")) return "HTTP/1.1 200 OK\r\nContent-Le";
    // Reached only by "/later.html", whose answer changes from a cut body to a whole one once the
    // test sets the flag.
    if (whole > 0) return LoopbackHttpServer::answer(200, "<h1>whole</h1>", "Content-Type: text/html\r\n");
    return "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\npartial";
  });
  ASSERT_TRUE(server.ok());
  // No transport is given, so these requests go over a real connection to the loopback server; a
  // scripted transport could not show how a broken stream is reported.
  S3Resolver r("bkt", "site",
               S3Client(ClientConfig{"us-east-1", server.url(), Credentials{"AKIDCUT", kSecret, std::nullopt}, {}, {}}));
  common::log::CaptureGuard capture;
  const std::pair<std::string, std::string> cases[] = {
      {"/cut.html", "Failed to read S3 object body (key: site/cut.html): streaming error"},
      {"/denied-cut.html", "Failed to get S3 object (bucket: bkt, key: site/denied-cut.html): service error"},
      {"/head-only.html", "Failed to get S3 object (bucket: bkt, key: site/head-only.html): dispatch failure"},
  };
  // All three share the kind S3, so only the message tells the stages apart.
  for (const auto& [path, message] : cases) {
    auto e = run(r.resolve(path, nullptr));
    ASSERT_FALSE(e.ok()) << path;
    EXPECT_EQ(e.error().kind(), ServerErrorKind::S3);
    EXPECT_EQ(e.error().to_string(), "S3 error: " + message);
  }
  EXPECT_TRUE(capture.sink().contains("S3 resolver: Failed to read object body - Key: site/cut.html, Error: streaming error"));

  // The failure is not cached: the next request fetches again and gets the whole object.
  auto dev = TenantContext::development();
  // The same path and tenant are used before and after the flag changes. Had the failure been
  // stored, the second request would get it back instead of the whole object.
  EXPECT_EQ(run(r.resolve("/later.html", &dev)).error().to_string(),
            "S3 error: Failed to read S3 object body (key: site/later.html): streaming error");
  // Zero also covers the three failures above, none of which may leave an entry.
  EXPECT_EQ(r.cache().size(), 0u);
  whole = 1;
  auto ok = run(r.resolve("/later.html", &dev));
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->bytes(), "<h1>whole</h1>");
}

TEST(S3ResolverScripted, ASecondTenantCannotSpellAnotherTenantsCacheKey) {
  ScriptedTransport t;
  t.answer = [](const HttpRequest& r) -> common::Result<HttpResponse, TransportError> {
    HttpResponse out;
    out.status = 200;
    // Echoing the URL makes a mixed-up entry visible: a request answered from another tenant's
    // entry would return that tenant's URL.
    out.body = r.url;  // each object's content is the URL it was fetched from
    return out;
  };
  S3Resolver r("b", std::nullopt, scripted_client(t));
  auto a = deployed("deploys/a");
  // deployed() gives both contexts the id "t1", so the ids are replaced here; the colon in "a:b"
  // is what could make two joined keys look alike.
  a.tenant_id = "a";
  auto ab = deployed("deploys/ab");
  ab.tenant_id = "a:b";
  // Each pair would share the key "a:/x.html" or "a:b:/x.html" if tenant and path were only
  // joined by a colon.
  EXPECT_EQ(run(r.resolve("/x.html", &a))->bytes(), "http://s3.test/b/deploys/a/x.html");
  // No tenant with path "a:/x.html" against tenant "a" with "/x.html": joined by a colon alone,
  // both would read "a:/x.html". The colon is escaped as %3A in the URL.
  EXPECT_EQ(run(r.resolve("a:/x.html", nullptr))->bytes(), "http://s3.test/b/a%3A/x.html");
  // Tenant "a" with "b:/x.html" and tenant "a:b" with "/x.html" would both read "a:b:/x.html".
  EXPECT_EQ(run(r.resolve("b:/x.html", &a))->bytes(), "http://s3.test/b/deploys/a/b%3A/x.html");
  EXPECT_EQ(run(r.resolve("/x.html", &ab))->bytes(), "http://s3.test/b/deploys/ab/x.html");
  // Four fetches and four entries mean that no request was answered from another's entry.
  EXPECT_EQ(t.urls.size(), 4u);
  EXPECT_EQ(r.cache().size(), 4u);
}

// Runs the resolver against an S3 server over HTTP. Objects are stored through put() with a client
// of its own, then read through a resolver whose cache follows a clock the test moves by hand.
// googletest builds a new fixture for each test, so stored state and time are not carried over by
// these members.
class S3ResolverServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server that cannot run in this environment skips the test, while one that reports an error
    // fails it. In both cases the test body does not run.
    if (!server_.skip_reason().empty()) GTEST_SKIP() << server_.skip_reason();
    ASSERT_TRUE(server_.error().empty()) << server_.error();
  }

  // A client whose PUTs also carry `cache_control` (sent unsigned, as S3 allows), so objects can
  // be stored with a Cache-Control header.
  S3Client client(std::optional<std::string> cache_control = std::nullopt) {
    platform::storage::s3_client::Transport transport = platform::storage::s3_client::curl_perform;
    if (cache_control) {
      // The transport receives the request after the client has signed it, so a header added here
      // is not covered by the signature. The request is const, hence the copy, and other methods
      // pass through unchanged.
      transport = [cache_control](const HttpRequest& r) {
        HttpRequest with = r;
        if (r.method == "PUT") with.headers.emplace_back("Cache-Control", *cache_control);
        return platform::storage::s3_client::curl_perform(with);
      };
    }
    return S3Client(ClientConfig{"us-east-1", server_.endpoint(), Credentials{"S3RVER", "S3RVER", std::nullopt},
                                 std::move(transport), {}});
  }
  // The ASSERT inside returns from this helper only, so after a failed upload the test goes on and
  // is likely to fail again at its first read.
  void put(const std::string& key, std::string body, std::optional<std::string> type,
           std::optional<std::string> cache_control = std::nullopt) {
    PutObjectInput in{S3TestServer::kBucket, key, {body.begin(), body.end()}, std::move(type), {}};
    auto r = run(client(std::move(cache_control)).put_object(std::move(in)));
    ASSERT_TRUE(r.ok()) << r.error().description();
  }
  // Every resolver shares the fixture's clock, so cached entries age only when a test calls
  // advance() and no test has to wait.
  S3Resolver resolver(std::optional<std::string> prefix) {
    FileCacheOptions o;
    o.clock = clock_;
    return S3Resolver(S3TestServer::kBucket, std::move(prefix), client(), o);
  }

  S3TestServer server_;
  std::shared_ptr<common::async::ManualClock> clock_ = std::make_shared<common::async::ManualClock>();
};

TEST_F(S3ResolverServer, StoredHeadersBecomeTheMetadata) {
  put("site/index.html", "<h1>s3</h1>", "text/html; charset=utf-8", "public, max-age=60");
  put("site/plain.css", "b{}", "text/css");
  auto r = resolver("site");
  auto f = run(r.resolve("/index.html", nullptr));
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  EXPECT_EQ(f->bytes(), "<h1>s3</h1>");
  EXPECT_EQ(f->metadata.content_type, "text/html; charset=utf-8");  // as stored, parameters kept
  EXPECT_EQ(f->metadata.cache_control, "public, max-age=60");
  // For an object stored by a single plain PUT the ETag is the MD5 of its content in hex, and the
  // surrounding quotes are part of the value.
  EXPECT_EQ(f->metadata.etag, "\"" + common::digest::md5_hex("<h1>s3</h1>") + "\"");
  EXPECT_EQ(f->metadata.size, 11u);
  ASSERT_TRUE(f->metadata.last_modified);
  // The time is set by the server at upload, so only the HTTP date form can be checked; the eight
  // characters of digits and colons are hh:mm:ss.
  EXPECT_THAT(*f->metadata.last_modified,
              MatchesRegex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT"));

  // A path without a leading slash leads to the same kind of key, here "site/plain.css".
  auto css = run(r.resolve("plain.css", nullptr));
  ASSERT_TRUE(css.ok());
  EXPECT_FALSE(css->metadata.cache_control);  // none stored, none invented

  // An object missing from the bucket is an S3 error, unlike a refused path, which gives
  // StaticFileNotFound without a request.
  auto missing = run(r.resolve("/nope.html", nullptr));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ServerErrorKind::S3);
  EXPECT_EQ(missing.error().to_string(),
            "S3 error: Failed to get S3 object (bucket: test-bucket, key: site/nope.html): service error");
}

TEST_F(S3ResolverServer, ObjectsStayCachedFor300SecondsPerTenantAndPath) {
  // Each object has its own body, so the bytes returned show which key was read or whether an old
  // entry answered.
  put("site/page.html", "v1", "text/html");
  put("deploys/t1/page.html", "tenant", "text/html");
  put("deploys/t1-next/page.html", "next deployment", "text/html");
  auto r = resolver("site");
  auto dev = TenantContext::development();
  auto t1 = deployed("deploys/t1/");
  // Still tenant "t1", only with another deployment, so it shares cache entries with the context
  // above.
  auto t1_next = deployed("deploys/t1-next");

  EXPECT_EQ(run(r.resolve("/page.html", nullptr))->bytes(), "v1");
  EXPECT_EQ(run(r.resolve("/page.html", &dev))->bytes(), "v1");
  EXPECT_EQ(run(r.resolve("page.html", &dev))->bytes(), "v1");  // the path as passed: its own entry
  EXPECT_EQ(run(r.resolve("/page.html", &t1))->bytes(), "tenant");
  // The four entries are no tenant, the development tenant with and without the leading slash, and
  // "t1". The first two hold the same object but are kept apart.
  EXPECT_EQ(r.cache().size(), 4u);
  // Tenant and path are joined by a NUL byte, so the length must be given: 14 characters of tenant
  // id, 1 NUL and 10 of path make 25. The log line checked below prints a colon in its place.
  EXPECT_TRUE(r.cache().holds(std::string("dev-tenant-001\0/page.html", 25)));
  // The deployment path is not part of the key: the tenant's entry answers until it expires.
  EXPECT_EQ(run(r.resolve("/page.html", &t1_next))->bytes(), "tenant");

  common::log::CaptureGuard capture;
  put("site/page.html", "v2", "text/html");
  // The object has already been overwritten, so "v1" can only come from the cache. One nanosecond
  // short of 300 s the entry still answers; at exactly 300 s it has expired.
  clock_->advance(300s - 1ns);
  EXPECT_EQ(run(r.resolve("/page.html", &dev))->bytes(), "v1");
  EXPECT_TRUE(capture.sink().contains("S3 resolver: Cache hit for key: dev-tenant-001:/page.html"));
  clock_->advance(1ns);
  EXPECT_EQ(run(r.resolve("/page.html", &dev))->bytes(), "v2");
  // The entry of "t1" was stored at the same clock reading, so it expires at the same moment and
  // the new deployment is read at last.
  EXPECT_EQ(run(r.resolve("/page.html", &t1_next))->bytes(), "next deployment");
}

// Credentials from a container endpoint (a loopback stand-in) through the standard chain: fetched
// at the first request, used for signing, renewed five minutes before they expire.
TEST_F(S3ResolverServer, ContainerCredentialsAreRenewedBeforeTheyExpire) {
  using namespace platform::storage::s3_client;
  // Stands in for the system clock in the credential cache alone, and is atomic because the cache
  // may read it from another thread.
  std::atomic<std::chrono::system_clock::time_point> now{std::chrono::system_clock::now()};
  // Fixed once, 15 minutes after the starting time, and sent with every answer, so a renewed
  // credential carries the same expiry as the first.
  const auto expires = std::chrono::system_clock::to_time_t(now.load() + 15min);
  char expiration[32];
  // Formatted from gmtime because the trailing Z declares the time to be UTC.
  std::strftime(expiration, sizeof expiration, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&expires));
  std::atomic<int> served = 0;
  LoopbackHttpServer endpoint([&](const LoopbackHttpServer::Request&) {
    // Numbering the tokens lets the test see which credential fetch each S3 request was signed
    // with.
    std::string token = "session-" + std::to_string(++served);
    return LoopbackHttpServer::answer(
        200, std::string(R"({"AccessKeyId":"S3RVER","SecretAccessKey":"S3RVER","Token":")") + token +
                 R"(","Expiration":")" + expiration + R"("})");
  });
  ASSERT_TRUE(endpoint.ok());
  common::testing::TempDir empty;
  EnvGuard env;
  clear_credential_chain(env, empty);
  env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", endpoint.url("/creds"));

  // The tokens S3 requests were signed with.
  std::mutex mutex;
  std::vector<std::string> tokens;
  // The transport notes the security token of each outgoing request and then performs it. It
  // refers to local variables, so they are declared before the resolver that ends up owning it.
  ClientConfig config{"us-east-1", server_.endpoint(), {}, [&](const HttpRequest& request) {
                        for (const auto& [name, value] : request.headers) {
                          if (name == "x-amz-security-token") {
                            std::lock_guard lock(mutex);
                            tokens.push_back(value);
                          }
                        }
                        return curl_perform(request);
                      }, {}};
  // The loader uses curl_perform directly, so calls to the container endpoint are not recorded
  // among the S3 tokens.
  config.credential_source = std::make_shared<CredentialCache>([] { return load_default_credentials(curl_perform); },
                                                               [&] { return now.load(); });
  // put() signs with the fixture's fixed keys and never asks the endpoint, which is why served is
  // still 0 below. Three separate objects are needed because a repeated path would be answered
  // from the file cache without signing anything.
  for (const char* name : {"a", "b", "c"}) put(std::string("site/") + name + ".html", name, "text/html");
  S3Resolver r(S3TestServer::kBucket, "site", S3Client(std::move(config)));
  EXPECT_EQ(served, 0);  // nothing is fetched before the first request

  // Then six minutes are left (kept), then under five (renewed).
  const std::pair<const char*, std::chrono::seconds> steps[] = {{"a", 9min}, {"b", 1min + 1s}, {"c", 0s}};
  // The time moves after each fetch, so a step's duration applies to the next one: "a" is read
  // with 15 minutes left, "b" with 6 and "c" with 4 minutes 59 seconds, which is inside the
  // five-minute margin.
  for (const auto& [name, later] : steps) {
    auto f = run(r.resolve(std::string("/") + name + ".html", nullptr));
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    EXPECT_EQ(f->bytes(), name);
    now = now.load() + later;
  }
  // One fetch for "a", none for "b" and one for "c".
  EXPECT_EQ(served, 2);
  std::lock_guard lock(mutex);
  EXPECT_EQ(tokens, (std::vector<std::string>{"session-1", "session-1", "session-2"}));
}

// S3Client::from_environment takes its credentials from the same chain.
TEST_F(S3ResolverServer, ClientFromTheEnvironmentUsesTheContainerEndpoint) {
  LoopbackHttpServer endpoint([](const LoopbackHttpServer::Request&) {
    return LoopbackHttpServer::answer(200, R"({"AccessKeyId":"S3RVER","SecretAccessKey":"S3RVER","Token":"t"})");
  });
  ASSERT_TRUE(endpoint.ok());
  common::testing::TempDir empty;
  EnvGuard env;
  clear_credential_chain(env, empty);
  // Must be set before the client is created below, since the chain takes the endpoint's address
  // from the environment.
  env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", endpoint.url("/creds"));
  put("site/env.html", "from env", "text/html");
  auto client = S3Client::from_environment("us-east-1", server_.endpoint());
  ASSERT_TRUE(client.ok()) << client.error().description();
  S3Resolver r(S3TestServer::kBucket, "site", std::move(*client));
  auto f = run(r.resolve("/env.html", nullptr));
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  EXPECT_EQ(f->bytes(), "from env");
  // Creating the client and fetching one object together cost a single credential request; the
  // upload does not count because put() has its own keys.
  EXPECT_EQ(endpoint.requests().size(), 1u);
}

}  // namespace
}  // namespace site::file_resolver
