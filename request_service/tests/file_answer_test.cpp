// File answers: FileResolverType forwards to its resolver and shares its cache across copies;
// build_file_response's headers and shared body, and the same answer over a real connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/testing/temp_dir.hpp"
#include "common/tests/http_test_util.hpp"
#include "platform/tests/storage_test_util.hpp"
#include "request_service/file_answer.hpp"

namespace request_service::service {
namespace {

using common::testing::TempDir;
using site::file_resolver::FileSystemResolver;
using site::file_resolver::ResolvedFile;
using platform::storage::testing::run;

// The directory holds one script below _app/immutable, the path whose answer is expected to carry
// the long cache lifetime, and one file without content.
class FileAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "_app/immutable");
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before a test resolves it.
    std::ofstream(dir_.path() / "_app/immutable/app.js") << "console.log(1)";
    std::ofstream(dir_.path() / "empty.txt");
  }
  // Must stay above resolver_, which is built from this path; members are created in order and
  // destroyed in reverse, so the directory also outlives the resolver.
  TempDir dir_;
  FileResolverType resolver_{std::make_shared<const FileSystemResolver>(dir_.path())};
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

TEST_F(FileAnswerTest, HeadersInOrderAndABodySharingTheFileBuffer) {
  auto file = run(resolver_.resolve("/_app/immutable/app.js", nullptr));
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  // The etag and the buffer address are noted now because the file is moved into the reply below.
  const std::string etag = *file->metadata.etag;
  const void* buffer = file->content->data();
  auto reply = build_file_response(std::move(*file));
  EXPECT_EQ(reply.status(), 200u);
  // The list is compared whole, so order counts as well as content; "console.log(1)" is 14 bytes
  // long.
  EXPECT_EQ(reply.headers(), (HeaderList{{"content-type", "text/javascript"},
                                         {"content-length", "14"},
                                         {"etag", etag},
                                         {"cache-control", "public, max-age=31536000, immutable"}}));
  EXPECT_EQ(reply.fixed_body(), "console.log(1)");
  EXPECT_EQ(static_cast<const void*>(reply.fixed_body().data()), buffer);  // not a copy

  ResolvedFile from_s3;
  from_s3.content = std::make_shared<const std::string>();
  // Metadata without an etag or a cache rule gives no such header lines, whereas a length of 0 is
  // still sent. The content type passes through unaltered, parameters included.
  from_s3.metadata = {"image/png; x=y", "Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt, std::nullopt, 0};
  EXPECT_EQ(build_file_response(from_s3).headers(),
            (HeaderList{{"content-type", "image/png; x=y"},
                        {"content-length", "0"},
                        {"last-modified", "Sun, 06 Nov 1994 08:49:37 GMT"}}));
}

// The original asks for "/empty.txt" and the copy for "empty.txt". One cache entry afterwards
// means that both share a cache and that the leading slash does not make a second key.
TEST_F(FileAnswerTest, CopiesShareOneResolverAndItsCache) {
  FileResolverType copy = resolver_;
  ASSERT_TRUE(run(resolver_.resolve("/empty.txt", nullptr)).ok());
  ASSERT_TRUE(run(copy.resolve("empty.txt", nullptr)).ok());
  // std::get throws if the copy held another kind of resolver, which would fail the test here.
  const auto& fs = *std::get<FileResolverType::FileSystem>(copy.resolver());
  EXPECT_EQ(fs.cache().size(), 1u);
  auto missing = run(copy.resolve("/nope", nullptr));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Static file not found: /nope");  // passed on unchanged
}

TEST_F(FileAnswerTest, OverAConnectionEveryRequestGetsTheWholeFile) {
  common::http::Router router;
  auto resolver = resolver_;
  // The handler owns a copy of the resolver, so it does not depend on the local variable.
  router.get("/*path", [resolver](common::http::Request& request) -> common::async::Task<common::http::Reply> {
    auto file = co_await resolver.resolve(std::string(request.path()), nullptr);
    if (!file.ok()) co_return common::http::Reply::text(404, "Not Found");
    co_return build_file_response(std::move(*file));
  });
  http_test::TestServer server(std::move(router));
  http_test::Client client(server.port());

  auto first = client.request(http_test::get("/_app/immutable/app.js"));
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "console.log(1)");
  HeaderList wire;
  // Fields are gathered as received, so the comparison covers their order and the letter case of
  // their names.
  for (const auto& field : first.base()) wire.emplace_back(std::string(field.name_string()), std::string(field.value()));
  const std::string etag = std::string(first["etag"]);
  // The layer writes the framing header itself, after the reply's own headers.
  EXPECT_EQ(wire, (HeaderList{{"content-type", "text/javascript"},
                              {"etag", etag},
                              {"cache-control", "public, max-age=31536000, immutable"},
                              {"Content-Length", "14"}}));

  // A conditional request still gets the whole file.
  auto again = client.request("GET /_app/immutable/app.js HTTP/1.1\r\nHost: t\r\nIf-None-Match: " + etag +
                              "\r\nRange: bytes=0-1\r\n\r\n");
  // The matching etag would permit a 304 and the range a 206 with two bytes; neither is used, and
  // the answer is a plain 200.
  EXPECT_EQ(again.result_int(), 200);
  EXPECT_EQ(again.body(), "console.log(1)");

  auto empty = client.request(http_test::get("/empty.txt"));
  EXPECT_EQ(empty.result_int(), 200);
  EXPECT_EQ(empty[boost::beast::http::field::content_length], "0");
  EXPECT_EQ(empty.body(), "");

  auto head = client.request("HEAD /_app/immutable/app.js HTTP/1.1\r\nHost: t\r\n\r\n", true);
  EXPECT_EQ(head.result_int(), 200);
  // HEAD announces the 14 bytes that a GET would send, but none follow.
  EXPECT_EQ(head[boost::beast::http::field::content_length], "14");
  EXPECT_EQ(head.body(), "");
}

}  // namespace
}  // namespace request_service::service
