// The storage dispatcher: construction of each backend, errors passed through unchanged, views
// under another base path, and one S3-configured Storage against the test S3 server.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/storage/storage.hpp"
#include "platform/tests/loopback_http_server.hpp"
#include "platform/tests/s3_test_server.hpp"

namespace platform::storage {
namespace {

using storage::testing::run;
using storage::testing::S3TestServer;
using storage::testing::EnvGuard;
using storage::testing::LoopbackHttpServer;
using storage::testing::TempDir;
using ::testing::StartsWith;

// Ends with a slash because object keys are appended to it: "a.txt" is stored as
// "tenants/t1/uploads/production/a.txt".
constexpr const char* kBase = "tenants/t1/uploads/production/";

StorageConfig local_config(std::string path) {
  // The values are matched to members by position, so a change in the order of StorageConfig's
  // members must be carried over here and to the S3 configurations below.
  StorageConfig c{LocalBackend{std::move(path)}, kBase, {}, std::nullopt, 900, 1024, true};
  return c;
}

tenant::TenantContext tenant_t1() {
  return tenant::TenantContext::production("t1", tenant::TenantLimits::free_tier(), {}, {});
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(StorageDispatch, LocalBackendPassesResultsAndErrorsThrough) {
  TempDir dir;
  auto storage = run(create_storage_service(local_config(dir.str()), tenant_t1()));
  ASSERT_TRUE(storage.ok()) << storage.error().to_string();
  EXPECT_TRUE(std::holds_alternative<local::LocalStorageService>(storage->backend()));
  EXPECT_EQ(storage->tenant_context().tenant_id, "t1");
  // The sidecar directory exists as soon as the service is created, before the first put.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / ".metadata"));

  ASSERT_TRUE(run(storage->put("a.txt", bytes_of("abc"), StorageMetadata{})).ok());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / kBase / "a.txt"));
  auto missing = run(storage->get("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Storage error: File not found: nope");
  EXPECT_TRUE(is_not_found(missing.error()));
  // A key that climbs out is refused as invalid and must not be classed as not found, or callers
  // would treat a bad request like a missing object.
  auto refused = run(storage->get("../x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Invalid key format: ../x");
  EXPECT_FALSE(is_not_found(refused.error()));

  // A view under another base path shares the directory but not the objects.
  auto other = run(storage->with_base_path("tenants/t2/uploads/production/",
                                           tenant::TenantContext::production("t2", {}, {}, {})));
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  // The same key now resolves below tenants/t2, where nothing was stored.
  EXPECT_FALSE(run(other->get("a.txt")).ok());
  EXPECT_EQ(other->tenant_context().tenant_id, "t2");
  // A view's base path is checked like a key, so a view cannot be pointed outside the storage
  // directory.
  EXPECT_FALSE(run(storage->with_base_path("../escape/", tenant_t1())).ok());
}

// Links issued through one tenant's view are redeemed through any view of the directory, for the
// issuing tenant's object; a download link opens its object in pieces until it expires.
TEST(StorageDispatch, LinksAreSharedByTheViewsOfOneDirectory) {
  TempDir dir;
  auto storage = run(create_storage_service(local_config(dir.str()), tenant_t1()));
  ASSERT_TRUE(storage.ok()) << storage.error().to_string();
  auto other = run(storage->with_base_path("tenants/t2/uploads/production/",
                                           tenant::TenantContext::production("t2", {}, {}, {})));
  ASSERT_TRUE(other.ok());
  // The link is issued by the t2 view but redeemed through the t1 storage. The bytes must land
  // under t2, so the link itself has to remember the issuing tenant's path.
  auto link = run(other->generate_upload_url("a.txt", "text/plain", 0));
  ASSERT_TRUE(link.ok()) << link.error().to_string();
  const std::string token = link->headers.at("X-Upload-Token");
  ASSERT_TRUE(run(storage->put_with_token(token, bytes_of("t2 data"))).ok());
  std::ifstream in(dir.path() / "tenants/t2/uploads/production/a.txt");
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, "t2 data");
  // An upload link works once; the first successful put used it up.
  EXPECT_FALSE(run(storage->put_with_token(token, bytes_of("again"))).ok());

  auto down = run(other->generate_download_url("a.txt", std::chrono::seconds(60)));
  ASSERT_TRUE(down.ok());
  // The token is the last segment of the link's URL, after the final slash.
  const std::string down_token = down->url.substr(down->url.rfind('/') + 1);
  EXPECT_FALSE(storage->claim_upload(down_token, std::nullopt).ok());  // not an upload link
  // Two rounds show that opening a download does not use up its link, unlike an upload.
  for (int i = 0; i < 2; ++i) {
    auto opened = run(storage->open_download(down_token));
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(opened->metadata.size, 7u);
    std::string got;
    for (;;) {
      // Seven bytes read at most three at a time come for example as 3, 3 and 1. An empty piece,
      // not a short one, marks the end.
      auto piece = run(opened->reader->read(3));
      ASSERT_TRUE(piece.ok());
      if (piece->empty()) break;
      EXPECT_LE(piece->size(), 3u);
      got.append(piece->begin(), piece->end());
    }
    EXPECT_EQ(got, "t2 data");
  }
  // This is the redeemed upload token, which must not open a download either.
  EXPECT_FALSE(run(storage->open_download(token)).ok());
}

// Hidden files of writes cut short by an earlier process go when the storage is created; a file
// a writer still holds stays.
TEST(StorageDispatch, LeftoverUploadFilesRemovedOnStart) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "deep/er");
  // The temporary stream closes at the end of the statement, so the file is complete on disk and
  // held by nobody when the storage is created.
  std::ofstream(dir.path() / "deep/er/.tmp-0123456789abcdef01234567") << "partial";
  std::ofstream(dir.path() / ".tmp-held") << "in use";
  int held = ::open((dir.path() / ".tmp-held").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // A flock belongs to the open file description, so a lock taken here conflicts with one tried
  // through another open, even within the same process. That lets this test play the part of
  // another writer.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto storage = run(create_storage_service(local_config(dir.str()), tenant_t1()));
  ASSERT_TRUE(storage.ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "deep/er/.tmp-0123456789abcdef01234567"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".tmp-held"));
  ::close(held);
}

TEST(StorageDispatch, LocalDirectoryThatCannotBeCreated) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so creating "file/storage" has to
  // fail whatever the user's permissions are.
  std::ofstream(dir.path() / "file") << "x";
  auto storage = run(create_storage_service(local_config((dir.path() / "file/storage").string()), tenant_t1()));
  ASSERT_FALSE(storage.ok());
  EXPECT_THAT(storage.error().to_string(), StartsWith("Storage error: Failed to create storage directory: "));
}

TEST(StorageDispatch, NotFoundClassification) {
  struct Case {
    error::PlatformError error;
    bool not_found;
  };
  // Both the kind and the text count. A 404 is enough even when the service code is unknown, a 403
  // is not, and the last row has the text of a missing file but the kind of an invalid key.
  const Case cases[] = {
      {error::PlatformError::storage("File not found: a"), true},
      {error::PlatformError::storage("Failed to get object from S3: service error: NoSuchKey: gone (HTTP 404)"), true},
      {error::PlatformError::storage("Failed to get object metadata: service error: unknown (HTTP 404)"), true},
      {error::PlatformError::storage("Failed to get object metadata: service error: AccessDenied (HTTP 403)"), false},
      {error::PlatformError::storage("Failed to parse metadata: expected value"), false},
      {error::PlatformError::invalid_key("File not found: a"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_not_found(c.error), c.not_found) << c.error.to_string();
}

TEST(StorageDispatch, S3ConfiguredStorageAgainstTheTestServer) {
  S3TestServer server;
  if (!server.skip_reason().empty()) GTEST_SKIP() << server.skip_reason();
  // Checked after the skip, because a server that is not installed fills in both texts.
  ASSERT_TRUE(server.error().empty()) << server.error();
  // The standard credential chain reads these.
  EnvGuard key_id("AWS_ACCESS_KEY_ID", "S3RVER");
  EnvGuard secret("AWS_SECRET_ACCESS_KEY", "S3RVER");
  // The explicit endpoint sends the client to the loopback server instead of AWS.
  StorageConfig config{S3Backend{S3TestServer::kBucket, "us-east-1", server.endpoint()}, kBase, {}, std::nullopt,
                       900, 1024, true};
  auto storage = run(create_storage_service(config, tenant_t1()));
  ASSERT_TRUE(storage.ok()) << storage.error().to_string();
  EXPECT_TRUE(std::holds_alternative<s3::S3StorageService>(storage->backend()));

  StorageMetadata m;
  m.content_type = "text/plain";
  ASSERT_TRUE(run(storage->put("docs/a.txt", bytes_of("hello"), m)).ok());
  auto got = run(storage->get("docs/a.txt"));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->data, bytes_of("hello"));
  auto listed = run(storage->list("docs/", 10));
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  // Listed keys come back without the base path, in the form that get and delete_object take.
  EXPECT_EQ((*listed)[0].key, "docs/a.txt");

  auto token = run(storage->put_with_token("t", bytes_of("x")));
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().to_string(),
            "Storage error: S3 presigned uploads are handled directly by AWS, not through put_with_token");

  // Another tenant's view of the same bucket does not see the object.
  auto other = run(storage->with_base_path("tenants/t2/uploads/production/",
                                           tenant::TenantContext::production("t2", {}, {}, {})));
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  auto absent = run(other->get("docs/a.txt"));
  // The bucket does hold the object under the t1 prefix, so a view that ignored its base path
  // would succeed here.
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(is_not_found(absent.error())) << absent.error().to_string();
  // Metadata requests take their own route through the backend and produce another error text, so
  // their classification is checked separately from that of get.
  auto absent_head = run(other->get_metadata("docs/a.txt"));
  ASSERT_FALSE(absent_head.ok());
  EXPECT_TRUE(is_not_found(absent_head.error())) << absent_head.error().to_string();

  ASSERT_TRUE(run(storage->delete_object("docs/a.txt")).ok());
  // Shows that the delete reached the server, and that a removed object is classed like one that
  // was never there.
  auto gone = run(storage->get("docs/a.txt"));
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(is_not_found(gone.error())) << gone.error().to_string();
}

// An object opened from S3 is described by the bytes that came, not by a length the server did
// or did not send: its readers (downloads sent under that size) never wait for bytes that are not
// there.
TEST(StorageDispatch, AnObjectOpenedFromS3IsDescribedByItsBytes) {
  // The answer has no Content-Length; the body ends when the connection closes. The size can
  // therefore only come from counting the bytes received.
  LoopbackHttpServer server([](const LoopbackHttpServer::Request&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nhello");
  });
  ASSERT_TRUE(server.ok());
  EnvGuard key_id("AWS_ACCESS_KEY_ID", "test");
  EnvGuard secret("AWS_SECRET_ACCESS_KEY", "test");
  // The bucket name is arbitrary, since the handler gives the same answer to every request.
  StorageConfig config{S3Backend{"bucket", "us-east-1", server.url()}, kBase, {}, std::nullopt, 900, 1024, true};
  auto storage = run(create_storage_service(config, tenant_t1()));
  ASSERT_TRUE(storage.ok()) << storage.error().to_string();
  auto opened = run(storage->open("docs/a.txt"));
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  // The five bytes of "hello", counted after they arrived. The content type, by contrast, is taken
  // from the response header.
  EXPECT_EQ(opened->metadata.size, 5u);
  EXPECT_EQ(opened->metadata.content_type, "text/plain");
}

}  // namespace
}  // namespace platform::storage
