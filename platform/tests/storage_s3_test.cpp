// The S3 backend against a real S3-compatible server started by the test itself.
#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "common/http/server.hpp"
#include "common/random.hpp"
#include "platform/storage/s3.hpp"
#include "platform/tests/s3_test_server.hpp"

namespace platform::storage::s3 {
namespace {

using storage::testing::run;
using storage::testing::S3TestServer;
using storage::testing::TempDir;
using ::testing::StartsWith;

// The same form of prefix that TenantContext::production builds, here for tenant t1.
constexpr const char* kBase = "tenants/t1/uploads/production/";

// The fourth field is where the recording tests plug in their own transport. Left empty, it makes
// the client send its requests to the server's endpoint.
s3_client::S3Client client_for(const S3TestServer& server) {
  return s3_client::S3Client(s3_client::ClientConfig{
      "us-east-1", server.endpoint(), s3_client::Credentials{"S3RVER", "S3RVER", std::nullopt}, {}, {}});
}

// The limit of 32 MiB leaves room for the 20 MiB stream below and is also the bound that the
// upload link test steps over by one byte.
ServiceConfig config(std::string base = kBase) {
  ServiceConfig c;
  c.base_path = std::move(base);
  c.max_file_size = 32 * 1024 * 1024;
  return c;
}

S3StorageService service(const S3TestServer& server, ServiceConfig c = config()) {
  auto s = run(S3StorageService::create_with_client(S3TestServer::kBucket, client_for(server), std::move(c)));
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  return std::move(*s);
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

class S3Storage : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so server_ is constructed anew every time and
  // the listing tests can count on finding just their own objects. A skip reason skips the test,
  // while a start error fails it; either way the test body does not run.
  void SetUp() override {
    if (!server_.skip_reason().empty()) GTEST_SKIP() << server_.skip_reason();
    ASSERT_TRUE(server_.error().empty()) << server_.error();
  }
  S3TestServer server_;
};

TEST_F(S3Storage, PutHeadGetDeleteAndMissingKeys) {
  auto s = service(server_);
  StorageMetadata m;
  m.content_type = "text/plain";
  // Both the tag named filename and the field are set, to show which one wins: the field does, so
  // "old" never comes back.
  m.tags = {{"Tag1", "v"}, {"filename", "old"}};
  m.filename = "new.txt";
  // The space and the plus sign in the key need correct escaping in the URL and in the signature;
  // a mix-up of the two would store or look up another object.
  ASSERT_TRUE(run(s.put("docs/a b+c.txt", bytes_of("hello"), m)).ok());

  auto head = run(s.get_metadata("docs/a b+c.txt"));
  ASSERT_TRUE(head.ok()) << head.error().to_string();
  EXPECT_EQ(head->content_type, "text/plain");
  EXPECT_EQ(head->size, 5u);
  // Tags travel as HTTP header names, which do not keep their case here, so Tag1 comes back as
  // tag1.
  EXPECT_EQ(head->tags, (std::map<std::string, std::string>{{"tag1", "v"}, {"filename", "new.txt"}}));
  EXPECT_EQ(head->filename, "new.txt");
  // For an object stored in one request the tag is the MD5 of its content, and the service hands
  // it on with the quotes around it.
  EXPECT_EQ(head->etag, "\"" + common::digest::md5_hex("hello") + "\"");
  EXPECT_GT(head->uploaded_at, 1600000000u);

  auto got = run(s.get("docs/a b+c.txt"));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(std::string(got->data.begin(), got->data.end()), "hello");
  // Reading the object and asking for its metadata must describe it alike, down to the time and
  // the tag.
  EXPECT_EQ(got->metadata, *head);

  // The object lives under the tenant's prefix.
  auto raw = run(client_for(server_).head_object(S3TestServer::kBucket, std::string(kBase) + "docs/a b+c.txt"));
  EXPECT_TRUE(raw.ok());

  ASSERT_TRUE(run(s.delete_object("docs/a b+c.txt")).ok());
  EXPECT_THAT(run(s.get("docs/a b+c.txt")).error().to_string(),
              StartsWith("Storage error: Failed to get object from S3: service error: NoSuchKey"));
  // Signing a link needs no object to exist, so this error shows that the service looks the object
  // up first.
  EXPECT_THAT(run(s.generate_download_url("docs/a b+c.txt", std::chrono::seconds(60))).error().to_string(),
              StartsWith("Storage error: Object not found: "));
  EXPECT_THAT(run(s.get_metadata("nope")).error().to_string(), StartsWith("Storage error: Failed to get object metadata: "));
  // Deleting a key that does not exist is a success, so a repeated delete does no harm.
  EXPECT_TRUE(run(s.delete_object("nope")).ok());
  EXPECT_EQ(run(s.put_with_token("t", bytes_of("x"))).error().to_string(),
            "Storage error: S3 presigned uploads are handled directly by AWS, not through put_with_token");

  // Keys that would leave the tenant's prefix, or pass the bounds a local directory keeps (1,024
  // bytes, components of 255), are refused before any request.
  for (const std::string key : {std::string("../../t2/uploads/production/x"), std::string("/abs"), std::string(),
                                std::string("a/../../b"), std::string("a\\b"), std::string(1025, 'k'),
                                "a/" + std::string(256, 'c')}) {
    // The last two keys sit one past a bound: 1025 bytes in all, and a component of 256 bytes in a
    // key that is otherwise short enough.
    auto r = run(s.put(key, bytes_of("x"), m));
    ASSERT_FALSE(r.ok()) << key;
    // The kind tells a refusal by the key rule from an error reported by the store, which has the
    // kind Storage.
    EXPECT_EQ(r.error().kind(), error::PlatformErrorKind::InvalidKey) << key;
  }
}

// An object stored before the backslash refusal existed is listed, read, described, linked and
// deleted, while a new object under its key is refused. Keys past the length bounds are refused for
// new objects only: reading under one asks the store (this test server, which keeps objects as
// files, can hold none of them).
TEST_F(S3Storage, ObjectsStoredUnderKeysNoLongerAcceptedStayReachable) {
  auto s = service(server_);
  const std::string stored = "back\\slash.txt";
  // Written through the bare client, because the service's own put would refuse the key. The
  // literal holds a single backslash.
  s3_client::PutObjectInput input{S3TestServer::kBucket, std::string(kBase) + stored, bytes_of("bs"), "text/old", {}};
  ASSERT_TRUE(run(client_for(server_).put_object(std::move(input))).ok());
  auto listed = run(s.list("", 100));
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().key, stored);

  StorageMetadata m;
  m.content_type = "text/new";
  // The second key is short enough as a whole but has a component of 300 bytes; the third is too
  // long in total. Storing, streaming and linking an upload must refuse each of them.
  for (const std::string& key : {stored, "old/" + std::string(300, 'c') + "/x", std::string(1100, 'k')}) {
    SCOPED_TRACE(key.substr(0, 20));
    EXPECT_EQ(run(s.put(key, bytes_of("new"), m)).error().kind(), error::PlatformErrorKind::InvalidKey);
    // Built again for each key, since the stream takes the items over by move.
    std::deque<StorageResult<Bytes>> items;
    items.emplace_back(bytes_of("new"));
    EXPECT_EQ(run(s.put_stream(key, std::make_unique<VectorChunkStream>(std::move(items)), m)).error().kind(),
              error::PlatformErrorKind::InvalidKey);
    EXPECT_EQ(run(s.generate_upload_url(key, "text/new", 3)).error().kind(), error::PlatformErrorKind::InvalidKey);
    // Kind Storage instead of InvalidKey shows that the read got past the key rule and failed at
    // the store. The stored key is left out because reading it succeeds, as checked after the
    // loop.
    if (key != stored) {
      EXPECT_EQ(run(s.get(key)).error().kind(), error::PlatformErrorKind::Storage);
      EXPECT_EQ(run(s.get_metadata(key)).error().kind(), error::PlatformErrorKind::Storage);
    }
  }
  auto got = run(s.get(stored));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(std::string(got->data.begin(), got->data.end()), "bs");
  auto head = run(s.get_metadata(stored));
  ASSERT_TRUE(head.ok()) << head.error().to_string();
  // Still the old type, so the refused writes above have not touched the object.
  EXPECT_EQ(head->content_type, "text/old");
  EXPECT_TRUE(run(s.generate_download_url(stored, std::chrono::seconds(60))).ok());
  ASSERT_TRUE(run(s.delete_object(stored)).ok());
  EXPECT_TRUE(run(s.list("", 100))->empty());
}

TEST_F(S3Storage, ListFollowsPagesAndGivesRelativeKeys) {
  auto s = service(server_);
  // With two keys to a page, the five img/ objects take three pages (2, 2 and 1), so a listing
  // that stops after the first page would fail.
  s.set_list_page_size(2);
  StorageMetadata m;
  m.content_type = "application/octet-stream";
  for (const char* key : {"img/1.png", "img/2.png", "img/3.png", "img/4.png", "img/5.png", "other.txt"}) {
    ASSERT_TRUE(run(s.put(key, bytes_of(key), m)).ok());
  }
  // Shares the bucket but not the prefix. Its object must not show up in any listing of the first
  // tenant.
  auto other_tenant = service(server_, config("tenants/t2/uploads/production/"));
  ASSERT_TRUE(run(other_tenant.put("img/secret.png", bytes_of("x"), m)).ok());

  auto listed = run(s.list("img/", 100));
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  std::vector<std::string> keys;
  for (const auto& i : *listed) keys.push_back(i.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"img/1.png", "img/2.png", "img/3.png", "img/4.png", "img/5.png"}));
  // Each object holds its own key as content, and "img/3.png" is 9 bytes long.
  EXPECT_EQ((*listed)[2].metadata.size, 9u);
  EXPECT_GT((*listed)[2].last_modified, 1600000000u);
  // Listed keys come without the tenant's prefix, so they can be passed straight back to get; a
  // full key would have the prefix put on twice.
  auto back = run(s.get((*listed)[4].key));
  EXPECT_EQ(std::string(back->data.begin(), back->data.end()), "img/5.png");

  // A limit of 3 falls in the middle of the second page, so the result has to be cut there. A
  // limit of 0 is a valid request for nothing.
  EXPECT_EQ(run(s.list("img/", 3))->size(), 3u);
  EXPECT_TRUE(run(s.list("", 0))->empty());
  // Six, not seven: the other tenant's object is not counted.
  EXPECT_EQ(run(s.list("", 100))->size(), 6u);
}

TEST_F(S3Storage, StreamedMultipartRoundTrip) {
  auto s = service(server_);
  // Random content makes swapped, repeated or lost parts show up in the comparison at the end,
  // where a uniform filling would hide a swap.
  Bytes all = common::random::bytes(20 * 1024 * 1024);
  std::deque<StorageResult<Bytes>> items;
  // The size is a whole number of MiB, so the last range ends exactly at the end of the buffer.
  // The 20 chunks of 1 MiB do not line up with the 8 MiB parts, which have to be put together from
  // them.
  for (std::size_t off = 0; off < all.size(); off += 1024 * 1024) {
    items.emplace_back(Bytes(all.begin() + off, all.begin() + off + 1024 * 1024));
  }
  StorageMetadata m;
  m.content_type = "application/x-big";
  m.filename = "big.bin";
  auto put = run(s.put_stream("big.bin", std::make_unique<VectorChunkStream>(std::move(items)), m));
  ASSERT_TRUE(put.ok()) << put.error().to_string();
  auto got = run(s.get("big.bin"));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->metadata.size, all.size());
  EXPECT_EQ(got->metadata.content_type, "application/x-big");
  EXPECT_EQ(got->metadata.filename, "big.bin");
  EXPECT_TRUE(got->data == all);

  // A small stream is one PutObject.
  auto small = run(s.put_stream("small.txt", std::make_unique<VectorChunkStream>(
                                                 std::deque<StorageResult<Bytes>>{bytes_of("ab"), bytes_of("c")}),
                                m));
  ASSERT_TRUE(small.ok());
  // The two chunks are joined in order into one object.
  EXPECT_EQ(run(s.get("small.txt"))->data, bytes_of("abc"));
}

// With -f curl exits with an error on HTTP status 400 and above, so a result of 0 means the server
// accepted the request. The arguments go through a shell, which is why callers put the link in
// single quotes: its & signs would otherwise split the command.
int run_curl(const std::string& args) { return std::system(("curl -sS -f -o /dev/null " + args).c_str()); }

TEST_F(S3Storage, PresignedLinksWorkWithCurl) {
  auto c = config();
  c.allowed_content_types = {"image/png"};
  auto s = service(server_, c);
  // The allowed list holds image/png, and the comparison minds case, so image/PNG is refused.
  EXPECT_EQ(run(s.generate_upload_url("u.png", "image/PNG", 1)).error().to_string(),
            "Storage error: Content type 'image/PNG' not allowed");
  EXPECT_THAT(run(s.generate_upload_url("u.png", "image/png", c.max_file_size + 1)).error().to_string(),
              StartsWith("Storage error: File size "));

  TempDir dir;
  std::string body = "presigned upload body";
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before curl reads it.
  std::ofstream(dir.path() / "body") << body;
  auto link = run(s.generate_upload_url("up/u.png", "image/png", body.size()));
  ASSERT_TRUE(link.ok()) << link.error().to_string();
  EXPECT_EQ(link->method, "PUT");
  EXPECT_EQ(link->expires_in, 900u);
  // The caller has to send these headers along with the body. The curl call below names the type
  // itself, since --data-binary would otherwise send a form type, and curl works out the length
  // from the file.
  EXPECT_EQ(link->headers.at("Content-Type"), "image/png");
  EXPECT_EQ(link->headers.at("Content-Length"), std::to_string(body.size()));
  ASSERT_EQ(run_curl("-X PUT -H 'Content-Type: image/png' --data-binary @" + (dir.path() / "body").string() + " '" +
                     link->url + "'"),
            0);
  // Reading the upload back through the service shows that the link pointed below the tenant's
  // prefix.
  auto got = run(s.get("up/u.png"));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(std::string(got->data.begin(), got->data.end()), body);
  EXPECT_EQ(got->metadata.content_type, "image/png");

  auto down = run(s.generate_download_url("up/u.png", std::chrono::seconds(60)));
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(down->method, "GET");
  EXPECT_EQ(down->expires_in, 60u);
  EXPECT_EQ(run_curl("'" + down->url + "'"), 0);
  // Presigned S3 links may last seven days at most, which is 604800 seconds. One second more is
  // refused, and the limit itself is accepted below.
  EXPECT_THAT(run(s.generate_download_url("up/u.png", std::chrono::seconds(604801))).error().to_string(),
              StartsWith("Storage error: Failed to create presigning config: "));
  EXPECT_TRUE(run(s.generate_download_url("up/u.png", std::chrono::seconds(604800))).ok());
}

TEST_F(S3Storage, ConstructionProbesTheBucket) {
  // A wrong bucket name is reported when the service is created, not at the first upload.
  auto missing = run(S3StorageService::create_with_client("no-such-bucket", client_for(server_), config()));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().to_string(), StartsWith("Storage error: Failed to access S3 bucket 'no-such-bucket': "));

  storage::testing::EnvGuard env;
  // create takes no credentials, unlike create_with_client, whose client already holds them, so
  // they are supplied through the environment.
  env.set("AWS_ACCESS_KEY_ID", "S3RVER");
  env.set("AWS_SECRET_ACCESS_KEY", "S3RVER");
  auto from_env = run(S3StorageService::create(S3TestServer::kBucket, "us-east-1", server_.endpoint(), config()));
  EXPECT_TRUE(from_env.ok()) << from_env.error().to_string();
  // The base path is held to the key rule too, and a base that climbs out with .. gives
  // InvalidKey.
  auto bad_base = run(S3StorageService::create(S3TestServer::kBucket, "us-east-1", server_.endpoint(),
                                               config("../escape/")));
  EXPECT_EQ(bad_base.error().kind(), error::PlatformErrorKind::InvalidKey);
}

// A stand-in S3 endpoint that lists three objects and fails the HEAD of "b" with 503 (or 404).
class FlakyS3 {
 public:
  // The handler captures this, so the object must stay where it was built for as long as the
  // server runs. Requests other than the listing and the HEAD of b get a plain 200, which also
  // lets the service's bucket check and the HEADs of a and c succeed.
  explicit FlakyS3(unsigned head_status_of_b) : scheduler_(2) {
    common::http::Router router;
    router.fallback([this, head_status_of_b](common::http::Request& req) -> common::async::Task<common::http::Reply> {
      std::string_view path = req.path();
      if (req.method() == "GET" && req.target().find("list-type=2") != std::string_view::npos) {
        std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
            "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>bkt</Name><KeyCount>3</KeyCount>"
            "<MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated>";
        for (const char* k : {"a", "b", "c"}) {
          xml += std::string("<Contents><Key>") + k +
                 "</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified><ETag>\"e\"</ETag><Size>1</Size>"
                 "</Contents>";
        }
        xml += "</ListBucketResult>";
        co_return common::http::Reply::text(200, std::move(xml), "application/xml");
      }
      if (req.method() == "HEAD" && path == "/bkt/b") {
        heads_of_b_++;
        co_return common::http::Reply::text(head_status_of_b, "", "application/xml");
      }
      co_return common::http::Reply::text(200, "x", "text/plain");
    });
    // Port 0 lets the system pick a free port, so test runs do not collide; endpoint() reads the
    // chosen one back.
    auto server = common::http::Server::bind(scheduler_.executor(),
                                             {boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)},
                                             std::move(router));
    EXPECT_TRUE(server.ok());
    server_ = std::move(*server);
    server_->start();
  }
  // The shutdown has to finish here, before the members go: the handler uses heads_of_b_, which is
  // destroyed first. A scheduler of its own runs the wait on this thread while scheduler_ goes on
  // serving the connections.
  ~FlakyS3() {
    common::async::SingleThreadScheduler waiter;
    waiter.block_on(server_->shutdown());
  }
  std::string endpoint() const {
    return "http://127.0.0.1:" + std::to_string(server_->local_endpoints().front().port());
  }
  int heads_of_b() const { return heads_of_b_.load(); }

 private:
  // Declared before server_ and so destroyed after it, as the server runs on this scheduler's
  // executor.
  common::async::MultiThreadScheduler scheduler_;
  std::shared_ptr<common::http::Server> server_;
  // Atomic because handlers run on the scheduler's threads while the test reads the count from its
  // own.
  std::atomic<int> heads_of_b_{0};
};

TEST(S3Listing, FailedHeadFailsTheListingAndMissingObjectIsSkipped) {
  struct Case {
    unsigned status;
    bool listed;
    std::vector<std::string> keys;
  };
  // A 503 says nothing about whether b exists, so the whole listing fails instead of leaving b out
  // silently. A 404 means that the object is gone, as when it is deleted between the listing and
  // its HEAD, so a and c are still returned.
  for (const Case& c : {Case{503, false, {}}, Case{404, true, {"a", "c"}}}) {
    SCOPED_TRACE(c.status);
    FlakyS3 fake(c.status);
    auto client = s3_client::S3Client(s3_client::ClientConfig{
        "us-east-1", fake.endpoint(), s3_client::Credentials{"K", "S", std::nullopt}, {}, {}});
    auto s = run(S3StorageService::create_with_client("bkt", std::move(client), config("")));
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    auto listed = run(s->list("", 100));
    // Shows that b was really asked for. It is a lower bound only, so the test holds whether or
    // not the client repeats a failed HEAD.
    EXPECT_GE(fake.heads_of_b(), 1);
    ASSERT_EQ(listed.ok(), c.listed) << (listed.ok() ? "" : listed.error().to_string());
    if (!c.listed) {
      EXPECT_THAT(listed.error().to_string(), StartsWith("Storage error: Failed to get object metadata: "));
      continue;
    }
    std::vector<std::string> keys;
    for (const auto& info : *listed) keys.push_back(info.key);
    EXPECT_EQ(keys, c.keys);
  }
}

}  // namespace
}  // namespace platform::storage::s3
