#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/storage/s3_client/credentials.hpp"
#include "platform/tests/storage_test_util.hpp"

namespace platform::storage::s3_client {
namespace {

using common::testing::EnvGuard;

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
