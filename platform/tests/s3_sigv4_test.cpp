#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "platform/storage/s3_client/sigv4.hpp"

namespace platform::storage::s3_client {
namespace {

const Credentials kExample{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::nullopt};
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::chrono::system_clock::time_point at(std::int64_t unix_seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
}
constexpr std::int64_t k20130524 = 1369353600;  // 2013-05-24T00:00:00Z

std::string header(const SignableRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return {};
}

// The examples published with the S3 documentation of Signature Version 4.
TEST(SigV4, PublishedHeaderExamples) {
  struct Case {
    const char* name;
    SignableRequest request;
    std::string payload_hash;
    const char* signed_headers;
    const char* signature;
  };
  const Case cases[] = {
      {"GET object",
       {"GET", "/test.txt", {}, {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}}},
       kEmptyHash,
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       {"PUT",
        "/test%24file.text",
        {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"}}},
       "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle",
       {"GET", "/", {{"lifecycle", ""}}, {{"Host", "examplebucket.s3.amazonaws.com"}}},
       kEmptyHash,
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket list",
       {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {{"Host", "examplebucket.s3.amazonaws.com"}}},
       kEmptyHash,
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (Case c : cases) {
    sign_request(c.request, c.payload_hash, kExample, Scope{"us-east-1"}, at(k20130524));
    EXPECT_EQ(header(c.request, "x-amz-date"), "20130524T000000Z");
    EXPECT_EQ(header(c.request, "x-amz-content-sha256"), c.payload_hash);
    EXPECT_EQ(header(c.request, "Authorization"),
              std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                          "SignedHeaders=") +
                  c.signed_headers + ",Signature=" + c.signature)
        << c.name;
  }
}

TEST(SigV4, PublishedPresignExample) {
  SignableRequest request{"GET", "/test.txt", {}, {{"host", "examplebucket.s3.amazonaws.com"}}};
  std::string query = presign_query(request, kExample, Scope{"us-east-1"}, at(k20130524), std::chrono::seconds(86400));
  EXPECT_EQ(query,
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
            "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, SessionTokenIsSignedAndEncodingIsStrict) {
  Credentials with_token = kExample;
  with_token.session_token = "tok/en+=";
  SignableRequest request{"GET", "/b/k", {}, {{"host", "h"}}};
  sign_request(request, kEmptyHash, with_token, Scope{"us-east-1"}, at(k20130524));
  EXPECT_EQ(header(request, "x-amz-security-token"), "tok/en+=");
  EXPECT_NE(header(request, "Authorization").find("x-amz-security-token"), std::string::npos);
  SignableRequest presign{"GET", "/b/k", {}, {{"host", "h"}}};
  std::string q = presign_query(presign, with_token, Scope{"us-east-1"}, at(k20130524), std::chrono::seconds(5));
  EXPECT_NE(q.find("X-Amz-Security-Token=tok%2Fen%2B%3D"), std::string::npos);

  EXPECT_EQ(uri_encode("a b+c%d~e/f_g.h-ü", true), "a%20b%2Bc%25d~e/f_g.h-%C3%BC");
  EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
  EXPECT_EQ(canonical_query({{"uploads", ""}, {"b", "2"}, {"a", "x y"}}), "a=x%20y&b=2&uploads=");
}

std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  std::string q = url.substr(url.find('?') + 1);
  std::stringstream ss(q);
  std::string part;
  while (std::getline(ss, part, '&')) {
    auto eq = part.find('=');
    out[part.substr(0, eq)] = part.substr(eq + 1);
  }
  return out;
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Presigned URLs made once with the AWS SDK for JavaScript (fixed signing date), compared with ours.
TEST(SigV4, AgreesWithTheJavaScriptSdk) {
  std::ifstream in(std::string(BRISENDAL_STORAGE_FIXTURES) + "/s3_presigned_urls.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto fixtures = common::parse_json(ss.str());
  ASSERT_TRUE(fixtures.ok());
  ASSERT_FALSE(fixtures->empty());
  const std::set<std::string> presign_params = {"X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date",
                                                "X-Amz-Expires", "X-Amz-SignedHeaders", "X-Amz-Signature"};
  for (const auto& f : *fixtures) {
    std::string url = f["url"].get<std::string>();
    auto sdk = query_of(url);
    std::string path = url.substr(url.find("/test-bucket"), url.find('?') - url.find("/test-bucket"));
    EXPECT_EQ(path, "/test-bucket/" + uri_encode(f["key"].get<std::string>(), true));
    SignableRequest request{f["method"].get<std::string>(), path, {}, {{"host", "127.0.0.1:9000"}}};
    if (f.contains("content_type")) {
      request.headers.emplace_back("content-type", f["content_type"].get<std::string>());
      request.headers.emplace_back("content-length", std::to_string(f["content_length"].get<std::uint64_t>()));
    }
    for (const auto& [k, v] : sdk) {
      if (!presign_params.count(k)) request.query.emplace_back(k, percent_decode(v));
    }
    auto ours = query_of("?" + presign_query(request, kExample, Scope{"eu-west-1"}, at(1704067200),
                                             std::chrono::seconds(f["expires"].get<std::int64_t>())));
    EXPECT_EQ(ours["X-Amz-SignedHeaders"], sdk["X-Amz-SignedHeaders"]) << url;
    EXPECT_EQ(ours["X-Amz-Signature"], sdk["X-Amz-Signature"]) << url;
  }
}

}  // namespace
}  // namespace platform::storage::s3_client
