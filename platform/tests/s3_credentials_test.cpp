// The credential chain: environment, profile files, the container endpoint and the instance
// metadata service (both against loopback stand-ins), and the cache that renews expiring ones.
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/wait_until.hpp"
#include "platform/storage/s3_client/credential_cache.hpp"
#include "platform/storage/s3_client/credentials.hpp"
#include "platform/storage/s3_client/remote_credentials.hpp"
#include "platform/tests/loopback_http_server.hpp"
#include "platform/tests/storage_test_util.hpp"

namespace platform::storage::s3_client {
namespace {

using namespace std::chrono_literals;
using common::testing::EnvGuard;
using testing::LoopbackHttpServer;

constexpr const char* kRemoteSecret = "remote-secret-never-shown";

std::string document(const std::string& id, const std::string& token, const std::string& expiration,
                     const std::string& code = "Success") {
  return R"({"Code":")" + code + R"(","AccessKeyId":")" + id + R"(","SecretAccessKey":")" + kRemoteSecret +
         R"(","Token":")" + token + R"(","Expiration":")" + expiration + R"("})";
}

// Clears every variable of the chain, so only what a test sets is seen; the metadata service
// stays off unless a test points it at a stand-in.
void clear_chain(EnvGuard& env, const storage::testing::TempDir& dir) {
  for (const char* name :
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
        "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
        "AWS_CONTAINER_AUTHORIZATION_TOKEN", "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
        "AWS_EC2_METADATA_SERVICE_ENDPOINT", "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE"}) {
    env.set(name, std::nullopt);
  }
  env.set("AWS_EC2_METADATA_DISABLED", "true");
  env.set("AWS_SHARED_CREDENTIALS_FILE", (dir.path() / "none").string());
  env.set("AWS_CONFIG_FILE", (dir.path() / "none").string());
}

TEST(S3Credentials, EnvironmentThenProfileFiles) {
  storage::testing::TempDir dir;
  std::ofstream(dir.path() / "credentials") << "[default]\naws_access_key_id = DEF\naws_secret_access_key = defsecret\n"
                                               "# comment\n[work]\naws_access_key_id=WORK\naws_secret_access_key=ws\n"
                                               "aws_session_token = tok\n";
  std::ofstream(dir.path() / "config") << "[default]\nregion = eu-north-1\n[profile cfg]\nregion = ap-south-1\n"
                                          "aws_access_key_id = CFG\naws_secret_access_key = cs\n";
  EnvGuard env;
  for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION",
                           "AWS_DEFAULT_REGION", "AWS_PROFILE"}) {
    env.set(name, std::nullopt);
  }
  env.set("AWS_SHARED_CREDENTIALS_FILE", (dir.path() / "credentials").c_str());
  env.set("AWS_CONFIG_FILE", (dir.path() / "config").c_str());

  auto def = load_credentials();
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(def->access_key_id, "DEF");
  EXPECT_FALSE(def->session_token.has_value());
  EXPECT_EQ(load_region(), "eu-north-1");

  env.set("AWS_PROFILE", "work");
  EXPECT_EQ(load_credentials()->session_token, "tok");
  env.set("AWS_PROFILE", "cfg");
  EXPECT_EQ(load_credentials()->access_key_id, "CFG");
  EXPECT_EQ(load_region(), "ap-south-1");
  env.set("AWS_PROFILE", "missing");
  auto none = load_credentials();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().find("secret"), std::string::npos);

  env.set("AWS_ACCESS_KEY_ID", "ENV");
  env.set("AWS_SECRET_ACCESS_KEY", "envsecret");
  env.set("AWS_REGION", "us-west-2");
  EXPECT_EQ(load_credentials()->access_key_id, "ENV");
  EXPECT_EQ(load_region(), "us-west-2");
}

}  // namespace
}  // namespace platform::storage::s3_client

namespace platform::storage::s3_client {
namespace {

TEST(S3RemoteCredentials, ContainerEndpointWithItsAuthorization) {
  storage::testing::TempDir dir;
  std::ofstream(dir.path() / "token") << "file-token\n";
  // Each path answers in its own way (fixed before the server starts).
  const std::map<std::string, std::string> answers = {
      {"/v2/credentials/abc",
       LoopbackHttpServer::answer(200, document("ASIACONTAINER", "container-session", "2030-01-02T03:04:05Z"))},
      {"/status", LoopbackHttpServer::answer(500, "oops")},
      {"/text", LoopbackHttpServer::answer(200, "not json")},
      {"/partial", LoopbackHttpServer::answer(200, R"({"AccessKeyId":"A"})")},
      {"/when", LoopbackHttpServer::answer(200, document("A", "t", "yesterday"))},
  };
  LoopbackHttpServer endpoint([&](const LoopbackHttpServer::Request& r) {
    auto it = answers.find(r.target);
    return it == answers.end() ? LoopbackHttpServer::answer(404, "") : it->second;
  });
  ASSERT_TRUE(endpoint.ok());
  EnvGuard env;
  clear_chain(env, dir);
  env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", endpoint.url("/v2/credentials/abc"));
  env.set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "env-token");

  auto loaded = load_default_credentials(curl_perform);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->access_key_id, "ASIACONTAINER");
  EXPECT_EQ(loaded->secret_access_key, kRemoteSecret);
  EXPECT_EQ(loaded->session_token, "container-session");
  ASSERT_TRUE(loaded->expiration);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*loaded->expiration), 1893553445);
  ASSERT_EQ(endpoint.requests().size(), 1u);
  EXPECT_EQ(endpoint.requests()[0].header("authorization"), "env-token");

  // The token file wins over the variable.
  env.set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", (dir.path() / "token").string());
  ASSERT_TRUE(load_container_credentials(curl_perform)->ok());
  EXPECT_EQ(endpoint.requests().back().header("authorization"), "file-token");

  // Environment keys come before the endpoint.
  {
    EnvGuard keys("AWS_ACCESS_KEY_ID", "ENVKEY");
    EnvGuard secret("AWS_SECRET_ACCESS_KEY", "envsecret");
    EXPECT_EQ(load_default_credentials(curl_perform)->access_key_id, "ENVKEY");
  }

  // A configured endpoint that fails ends the chain with its reason, never with a secret.
  const std::string refused =
      "container credentials: AWS_CONTAINER_CREDENTIALS_FULL_URI must use https or name a loopback host";
  const std::pair<std::string, std::string> failures[] = {
      {endpoint.url("/status"), "container credentials: the credentials request answered HTTP 500"},
      {endpoint.url("/text"), "container credentials: the answer is not a JSON object"},
      {endpoint.url("/partial"), "container credentials: the answer lacks AccessKeyId or SecretAccessKey"},
      {endpoint.url("/when"), "container credentials: the answer's Expiration is not a time: yesterday"},
      // Plain HTTP only to loopback or the container agent: refused before anything is sent.
      {"http://example.com/creds", refused},
      {"http://127.0.0.1.example.com/creds", refused},
  };
  const std::size_t asked_before = endpoint.requests().size();
  for (const auto& [uri, error] : failures) {
    env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", uri);
    auto failed = load_default_credentials(curl_perform);
    ASSERT_FALSE(failed.ok()) << uri;
    EXPECT_EQ(failed.error(), error);
  }
  EXPECT_EQ(endpoint.requests().size(), asked_before + 4);
  std::ofstream(dir.path() / "token") << "two\nlines";
  env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", endpoint.url("/v2/credentials/abc"));
  EXPECT_EQ(load_default_credentials(curl_perform).error(),
            "container credentials: the authorization token holds a line break");
}

TEST(S3RemoteCredentials, TrustedPlainHttpHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080/c", true},     {"http://127.1.2.3/c", true},
      {"http://localhost/c", true},          {"http://[::1]:9/c", true},
      {"http://169.254.170.2/v2", true},     {"http://169.254.170.23/v1", true},
      {"http://[fd00:ec2::23]/v1", true},    {"http://128.0.0.1/c", false},
      {"http://10.0.0.1/c", false},          {"http://127.0.0.1.nip.io/c", false},
      {"http://user@evil.com/c", false},     {"http://127.0.0.1@evil.com/c", false},
      {"http://evil.com/127.0.0.1", false},  {"http://169.254.169.254/latest", false},
  };
  for (const auto& [url, trusted] : cases) EXPECT_EQ(is_trusted_credentials_host(url), trusted) << url;
}

// The metadata service stand-in: a session token, one role, that role's credentials.
struct MetadataService {
  std::atomic<int> token_status = 200;
  std::atomic<int> roles_status = 200;
  std::atomic<bool> unauthorized = false;
  LoopbackHttpServer server{[this](const LoopbackHttpServer::Request& r) {
    if (r.method == "PUT" && r.target == "/latest/api/token") {
      return LoopbackHttpServer::answer(token_status, token_status == 200 ? "imds-session-token" : "");
    }
    if (r.target == "/latest/meta-data/iam/security-credentials/") {
      return LoopbackHttpServer::answer(roles_status, "web-role\n");
    }
    if (r.target == "/latest/meta-data/iam/security-credentials/web-role") {
      return LoopbackHttpServer::answer(200, document("ASIAINSTANCE", "instance-session", "2030-01-01T00:00:00Z",
                                                    unauthorized ? "AssumeRoleUnauthorizedAccess" : "Success"));
    }
    return LoopbackHttpServer::answer(404, "");
  }};
};

TEST(S3RemoteCredentials, InstanceMetadataServiceWithAndWithoutASessionToken) {
  storage::testing::TempDir dir;
  MetadataService imds;
  ASSERT_TRUE(imds.server.ok());
  EnvGuard env;
  clear_chain(env, dir);
  // Disabled: nothing is asked.
  env.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.server.url("/"));
  EXPECT_FALSE(load_instance_credentials(curl_perform));
  EXPECT_TRUE(imds.server.requests().empty());
  auto chain_error = load_default_credentials(curl_perform);
  ASSERT_FALSE(chain_error.ok());
  EXPECT_NE(chain_error.error().find("no container credentials endpoint and no instance metadata service"),
            std::string::npos);

  env.set("AWS_EC2_METADATA_DISABLED", std::nullopt);
  auto loaded = load_default_credentials(curl_perform);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->access_key_id, "ASIAINSTANCE");
  EXPECT_EQ(loaded->session_token, "instance-session");
  auto asked = imds.server.requests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].method, "PUT");
  EXPECT_EQ(asked[0].header("x-aws-ec2-metadata-token-ttl-seconds"), "21600");
  for (int i : {1, 2}) EXPECT_EQ(asked[i].header("x-aws-ec2-metadata-token"), "imds-session-token");

  // A service that issues no tokens is asked without one.
  imds.token_status = 405;
  ASSERT_TRUE(load_default_credentials(curl_perform).ok());
  asked = imds.server.requests();
  EXPECT_EQ(asked.back().header("x-aws-ec2-metadata-token"), "");
  EXPECT_EQ(asked.back().target, "/latest/meta-data/iam/security-credentials/web-role");

  imds.unauthorized = true;
  EXPECT_EQ(load_default_credentials(curl_perform).error(),
            "instance metadata: the service answered AssumeRoleUnauthorizedAccess");
  imds.roles_status = 404;  // an instance without a role: the chain has nothing more
  EXPECT_FALSE(load_instance_credentials(curl_perform));

  // No service listening: nothing, promptly.
  unsigned short closed_port = 0;
  {
    LoopbackHttpServer gone([](const LoopbackHttpServer::Request&) { return std::string(); });
    closed_port = static_cast<unsigned short>(std::stoi(gone.url().substr(gone.url().rfind(':') + 1)));
  }
  env.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:" + std::to_string(closed_port));
  EXPECT_FALSE(load_instance_credentials(curl_perform));
}

// A system-clock stand-in the test moves by hand.
struct ManualTime {
  std::atomic<std::chrono::system_clock::time_point> at{std::chrono::system_clock::time_point(1'800'000'000s)};
  CredentialCache::Clock clock() {
    return [this] { return at.load(); };
  }
  void advance(std::chrono::system_clock::duration d) { at = at.load() + d; }
};

Credentials expiring(const std::string& id, std::chrono::system_clock::time_point at) {
  Credentials c{id, "s", "t"};
  c.expiration = at;
  return c;
}

TEST(S3CredentialCache, RenewsBeforeExpiryAndKeepsValidOnesWhenRenewalFails) {
  ManualTime time;
  const auto start = time.at.load();
  std::atomic<int> loads = 0;
  bool fail = false;
  CredentialCache cache(
      [&]() -> common::Result<Credentials, std::string> {
        int n = ++loads;
        if (fail) return common::Err(std::string("endpoint down"));
        return expiring("K" + std::to_string(n), time.at.load() + 1h);
      },
      time.clock());

  EXPECT_EQ(cache.get()->access_key_id, "K1");
  time.advance(54min);  // six minutes left: kept
  EXPECT_EQ(cache.get()->access_key_id, "K1");
  EXPECT_EQ(loads, 1);
  time.advance(1min);  // five minutes left: renewed ahead of expiry
  EXPECT_EQ(cache.get()->access_key_id, "K2");
  EXPECT_EQ(*cache.get()->expiration, start + 55min + 1h);

  fail = true;
  time.advance(57min);  // three minutes left on K2, and the endpoint fails
  EXPECT_EQ(cache.get()->access_key_id, "K2");
  EXPECT_EQ(loads, 3);
  EXPECT_EQ(cache.get()->access_key_id, "K2");  // not asked again within the retry delay
  EXPECT_EQ(loads, 3);
  time.advance(CredentialCache::kRetryDelay);
  EXPECT_EQ(cache.get()->access_key_id, "K2");
  EXPECT_EQ(loads, 4);
  time.advance(3min);  // K2 has expired: the error, and no expired key is ever handed out
  auto expired = cache.get();
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error(), "endpoint down");
  EXPECT_EQ(loads, 5);
  EXPECT_FALSE(cache.get().ok());  // the failure rests for the retry delay
  EXPECT_EQ(loads, 5);
  fail = false;
  time.advance(CredentialCache::kRetryDelay);
  EXPECT_EQ(cache.get()->access_key_id, "K6");
}

TEST(S3CredentialCache, LongLivedKeysLoadOnceAndStaleAnswersAreRefused) {
  ManualTime time;
  int loads = 0;
  CredentialCache forever([&]() -> common::Result<Credentials, std::string> { return Credentials{"K" + std::to_string(++loads), "s", std::nullopt}; },
                          time.clock());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(forever.get()->access_key_id, "K1");
    time.advance(24h);
  }
  CredentialCache stale([&]() -> common::Result<Credentials, std::string> { return expiring("OLD", time.at.load() - 1s); },
                        time.clock());
  auto refused = stale.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the credentials served have already expired");
}

TEST(S3CredentialCache, OneLoadAtATimeWhileOthersSignWithValidCredentials) {
  ManualTime time;
  std::atomic<int> loads = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  CredentialCache cache(
      [&]() -> common::Result<Credentials, std::string> {
        int n = ++loads;
        if (n == 2) {
          entered.set_value();
          released.wait();
        }
        return expiring("K" + std::to_string(n), time.at.load() + 1h);
      },
      time.clock());
  ASSERT_EQ(cache.get()->access_key_id, "K1");
  time.advance(58min);  // due for renewal, still valid

  auto renewing = std::async(std::launch::async, [&] { return cache.get()->access_key_id; });
  entered.get_future().wait();
  // While the renewal hangs, every other caller signs with K1 at once.
  std::vector<std::future<std::string>> others;
  for (int i = 0; i < 4; ++i) others.push_back(std::async(std::launch::async, [&] { return cache.get()->access_key_id; }));
  for (auto& f : others) EXPECT_EQ(f.get(), "K1");
  release.set_value();
  EXPECT_EQ(renewing.get(), "K2");
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(cache.get()->access_key_id, "K2");
}

// Every caller has found the load under way before it ends: a caller reads the clock under the
// cache's lock and holds the lock until it waits, so six reads while the one load hangs mean the
// other five are waiting for it, not served from the cache after it.
TEST(S3CredentialCache, CallersWithoutCredentialsShareOneLoad) {
  std::atomic<int> loads = 0;
  std::atomic<int> clock_reads = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  CredentialCache cache(
      [&]() -> common::Result<Credentials, std::string> {
        ++loads;
        released.wait();
        return Credentials{"ONLY", "s", std::nullopt};
      },
      [&] {
        ++clock_reads;
        return std::chrono::system_clock::time_point(1'800'000'000s);
      });
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 6; ++i) callers.push_back(std::async(std::launch::async, [&] { return cache.get()->access_key_id; }));
  const bool all_came = common::testing::wait_until([&] { return loads >= 1 && clock_reads >= 6; });
  EXPECT_TRUE(all_came) << loads << " loads, " << clock_reads << " clock reads";
  release.set_value();
  for (auto& f : callers) EXPECT_EQ(f.get(), "ONLY");
  EXPECT_EQ(loads, 1);
}

}  // namespace
}  // namespace platform::storage::s3_client
