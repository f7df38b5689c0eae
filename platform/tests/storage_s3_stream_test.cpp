// The S3 backend's key rule, metadata conversion and multipart layout on a recording transport.
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/storage/s3.hpp"
#include "platform/tests/storage_test_util.hpp"

namespace platform::storage::s3 {
namespace {

using storage::testing::run;
using s3_client::HttpRequest;
using s3_client::HttpResponse;
using s3_client::TransportError;

// Answers like S3 and records every request (method, query, body size).
struct Recorder {
  // The query is the text after the question mark, and is empty when the URL has none.
  struct Sent {
    std::string method;
    std::string query;
    std::size_t body_size;
    std::string body;
  };
  std::vector<Sent> sent;
  // Zero fails no part, since part numbers start at 1.
  int fail_part = 0;            // part number whose UploadPart fails
  bool part_without_etag = false;
  bool complete_with_error = false;
  std::mutex mutex;

  // Chooses the answer from the method and query. The request is logged before that choice, so one
  // that gets an error answer is listed too. The lock covers this call only; tests read the log
  // without it, after the upload task has returned.
  common::Result<HttpResponse, TransportError> operator()(const HttpRequest& r) {
    std::lock_guard lock(mutex);
    auto q = r.url.find('?');
    std::string query = q == std::string::npos ? "" : r.url.substr(q + 1);
    sent.push_back({r.method, query, r.body.size(), std::string(r.body.begin(), r.body.end())});
    HttpResponse out;
    out.status = 200;
    // This exact match must come before the general POST branch, which would answer the start of
    // an upload as if it were its completion and give no upload id.
    if (r.method == "POST" && query == "uploads=") {
      out.body = "<InitiateMultipartUploadResult><UploadId>id-1</UploadId></InitiateMultipartUploadResult>";
    } else if (r.method == "PUT" && query.starts_with("partNumber=")) {
      // The text "partNumber=" is 11 characters long, and stoi stops at the first character that
      // is not a digit, so partNumber=3&uploadId=id-1 gives 3.
      int n = std::stoi(query.substr(11));
      if (n == fail_part) {
        out.status = 500;
        out.body = "<Error><Code>InternalError</Code><Message>boom</Message></Error>";
      } else if (!part_without_etag) {
        // The tag is built from the part number, quotes included, so PartLayout can look for "e1"
        // beside part number 1 in the completing request.
        out.headers.emplace_back("etag", "\"e" + std::to_string(n) + "\"");
      }
    } else if (r.method == "POST") {
      // The status stays 200 in both cases, so the failure can be seen only in the body.
      out.body = complete_with_error ? "<Error><Code>InternalError</Code><Message>late</Message></Error>"
                                     : "<CompleteMultipartUploadResult/>";
    } else if (r.method == "DELETE") {
      out.status = 204;
    }
    return out;
  }
  // Turns the log into lines such as "PUT partNumber=1 8388608": method, query if there is one,
  // body size. HEAD requests are dropped, so the expected lists hold upload steps alone.
  std::vector<std::string> summary() {
    std::vector<std::string> out;
    for (const auto& s : sent) {
      if (s.method == "HEAD") continue;
      // Cuts the upload id off part requests. Without "&uploadId" in the query, find gives npos
      // and the whole query stays, so an abort still shows its uploadId=id-1.
      std::string q = s.query.substr(0, s.query.find("&uploadId"));
      out.push_back(s.method + (q.empty() ? "" : " " + q) + " " + std::to_string(s.body_size));
    }
    return out;
  }
};

// The lambda holds its own shared_ptr, so the recorder lives as long as the client that calls it.
// The default limit of 2^40 bytes is far above what these tests send, so only a test that passes
// its own limit can run into it.
S3StorageService service(std::shared_ptr<Recorder> rec, std::string base = "t/", std::uint64_t max = 1ull << 40) {
  s3_client::ClientConfig cfg{"us-east-1", "http://s3.test", {"id", "secret", std::nullopt},
                              [rec](const HttpRequest& r) { return (*rec)(r); }, {}};
  ServiceConfig c;
  c.base_path = std::move(base);
  c.max_file_size = max;
  auto s = run(S3StorageService::create_with_client("b", s3_client::S3Client(std::move(cfg)), std::move(c)));
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

// Makes one chunk per size, filled with a, b, c and so on. The error is put in front of the chunk
// with index error_after: with 2, two good chunks come first, then the error. An index past the
// last chunk adds no error.
ChunkStreamPtr stream_of(std::vector<std::size_t> sizes, std::optional<std::size_t> error_after = std::nullopt) {
  std::deque<StorageResult<Bytes>> items;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (error_after && i == *error_after) items.emplace_back(common::Err(error::PlatformError::storage("chunk failed")));
    items.emplace_back(Bytes(sizes[i], static_cast<std::uint8_t>('a' + i % 26)));
  }
  return std::make_unique<VectorChunkStream>(std::move(items));
}

constexpr std::size_t P = kPartSize;

TEST(S3Stream, PartLayout) {
  struct Case {
    std::vector<std::size_t> chunks;
    std::vector<std::string> requests;
  };
  const std::string full = std::to_string(P);
  // The switch to multipart happens at exactly P bytes: P - 1 is still a single PUT, and P gives
  // one part with no empty part after it. 20971520 bytes are two and a half parts, and must be cut
  // the same way whether they come as one chunk or as twenty, so chunk borders have no effect on
  // part borders.
  const Case cases[] = {
      {{}, {"PUT 0"}},
      {{P - 1}, {"PUT " + std::to_string(P - 1)}},
      {{P}, {"POST uploads= 0", "PUT partNumber=1 " + full, "POST"}},
      {{P, 1}, {"POST uploads= 0", "PUT partNumber=1 " + full, "PUT partNumber=2 1", "POST"}},
      {{20971520},
       {"POST uploads= 0", "PUT partNumber=1 " + full, "PUT partNumber=2 " + full, "PUT partNumber=3 4194304", "POST"}},
      {std::vector<std::size_t>(20, 1048576),
       {"POST uploads= 0", "PUT partNumber=1 " + full, "PUT partNumber=2 " + full, "PUT partNumber=3 4194304", "POST"}},
  };
  for (const Case& c : cases) {
    auto rec = std::make_shared<Recorder>();
    auto s = service(rec);
    StorageMetadata m;
    m.content_type = "x/y";
    ASSERT_TRUE(run(s.put_stream("k", stream_of(c.chunks), m)).ok());
    auto got = rec->summary();
    // The Complete request carries the parts; compare its method only.
    if (!got.empty() && got.back().starts_with("POST ") && !got.back().starts_with("POST uploads")) got.back() = "POST";
    EXPECT_EQ(got, c.requests);
    if (c.requests.back() == "POST") {
      // The tag goes back with its quotes unescaped and ahead of the part number; the substring
      // fixes both.
      EXPECT_THAT(rec->sent.back().body, ::testing::HasSubstr("<ETag>\"e1\"</ETag><PartNumber>1</PartNumber>"));
    }
  }
}

TEST(S3Stream, FailuresAbortTheUpload) {
  struct Case {
    const char* name;
    std::function<void(Recorder&)> setup;
    std::optional<std::size_t> error_after;
    std::uint64_t max;
    std::string error;
  };
  // The limit of 3 * P is met exactly by the first three chunks and passed by the fourth, so that
  // failure comes after the multipart upload has begun. The 200 case needs the body of the
  // completing answer to be read, as its status reports success.
  const Case cases[] = {
      {"chunk error", [](Recorder&) {}, 2, 1ull << 40, "Storage error: chunk failed"},
      {"part 3 fails", [](Recorder& r) { r.fail_part = 3; }, std::nullopt, 1ull << 40,
       "Storage error: Failed to upload multipart part 3: service error: InternalError: boom (HTTP 500)"},
      {"no entity tag", [](Recorder& r) { r.part_without_etag = true; }, std::nullopt, 1ull << 40,
       "Storage error: Failed to upload multipart part 1: the answer carries no entity tag"},
      {"error in a 200 answer", [](Recorder& r) { r.complete_with_error = true; }, std::nullopt, 1ull << 40,
       "Storage error: Failed to complete multipart upload: service error: InternalError: late (HTTP 200)"},
      {"size limit", [](Recorder&) {}, std::nullopt, 3 * P, "Storage error: File size exceeds maximum 25165824"},
  };
  for (const Case& c : cases) {
    auto rec = std::make_shared<Recorder>();
    c.setup(*rec);
    auto s = service(rec, "t/", c.max);
    // Three and a half parts, enough for the upload to have an id to abort in each case. The third
    // chunk completes part 3, the one that fail_part = 3 refuses.
    auto r = run(s.put_stream("k", stream_of({P, P, P, P / 2}, c.error_after), StorageMetadata{}));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    auto got = rec->summary();
    // Being last also shows that no part was sent after the abort.
    EXPECT_EQ(got.back(), "DELETE uploadId=id-1 0") << c.name;  // AbortMultipartUpload
    EXPECT_THAT(rec->sent.back().query, ::testing::HasSubstr("uploadId=id-1")) << c.name;
  }
}

TEST(S3Stream, KeysAndMetadata) {
  auto rec = std::make_shared<Recorder>();
  struct Case {
    const char* base;
    const char* key;
    const char* object;
  };
  // A base without a final slash gets one, so data and data/ give the same object; an empty base
  // adds no leading slash.
  for (const Case& c : {Case{"", "a/b", "a/b"}, Case{"data", "x", "data/x"}, Case{"data/", "x", "data/x"},
                        Case{"tenants/t1/uploads/production/", "img/p.png", "tenants/t1/uploads/production/img/p.png"}}) {
    EXPECT_EQ(service(rec, c.base).build_key(c.key), c.object);
  }
  // Content type and length are left unset here, so the checks below show their fallbacks:
  // application/octet-stream and 0.
  s3_client::ObjectHead head;
  head.metadata = {{"filename", "f.txt"}, {"k", "v"}};
  head.etag = "\"abc\"";
  head.last_modified = 1700000000;
  auto m = S3StorageService::convert_metadata(head);
  EXPECT_EQ(m.content_type, "application/octet-stream");
  EXPECT_EQ(m.size, 0u);
  EXPECT_EQ(m.uploaded_at, 1700000000u);
  EXPECT_EQ(m.filename, "f.txt");
  // The filename entry fills the field but is not taken out of the tags, so both entries remain.
  EXPECT_EQ(m.tags.size(), 2u);
  EXPECT_EQ(m.etag, "\"abc\"");

  // User metadata: tags, then the file name over a tag of that name; none when both are empty.
  auto s = service(rec);
  rec->sent.clear();
  StorageMetadata md;
  md.content_type = "text/plain";
  ASSERT_TRUE(run(s.put("plain", Bytes{1}, md)).ok());
  // Header injection through metadata is refused before anything is sent.
  for (auto tags : {std::map<std::string, std::string>{{"a", "x\r\nX-Evil: 1"}},
                    std::map<std::string, std::string>{{"a b", "x"}}}) {
    md.tags = tags;
    // Drops what earlier calls logged, so the emptiness check below speaks for this put alone.
    rec->sent.clear();
    EXPECT_THAT(run(s.put("evil", Bytes{1}, md)).error().to_string(),
                ::testing::StartsWith("Storage error: Failed to upload to S3: failed to construct request: invalid header"));
    EXPECT_TRUE(rec->sent.empty());
  }
}

}  // namespace
}  // namespace platform::storage::s3
