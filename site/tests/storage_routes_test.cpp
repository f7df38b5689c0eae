// The storage HTTP API served on loopback under "/api/storage" over real local storage in a
// temporary directory (with a wall clock the test moves): check order of the JSON routes, token
// uploads (round trip, single redemption under concurrency, expiry, size), the status table,
// listing and download agreeing on keys, safe downloads and the cross-origin refusal.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/tests/http_test_util.hpp"
#include "platform/storage/storage.hpp"
#include "common/testing/temp_dir.hpp"
#include "site/storage_routes.hpp"
#include "site/tests/dev_storage_bundle.hpp"

namespace site::storage_routes {
namespace {

using common::Json;
using common::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace storage = platform::storage;

using testing::k_dev_prefix;

// One HTTP answer. status and body are copied out of raw for short assertions, and raw stays for
// the header checks.
struct Answer {
  unsigned status = 0;
  std::string body;
  http_test::Response raw;
  // Parses the body anew on each call, so it is used only where the answer is expected to be JSON.
  Json json() const { return Json::parse(body); }
};

// Serves the routes over a fresh directory for each test, so no object or token carries over from
// one test to the next.
class StorageRoutes : public ::testing::Test {
 protected:
  StorageRoutes() {
    // The storage reads its time from now_ through this lambda, so a test can expire a link
    // without sleeping.
    platform_ = testing::dev_storage_bundle(dir_.str() + "/storage", [this] {
      return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(now_.load()));
    });
    common::http::Router root;
    root.nest("/api/storage", create_storage_routes(platform_));
    server_ = std::make_unique<http_test::TestServer>(std::move(root));
  }

  // Sends one request and waits for its answer. An empty content_type leaves the header out, and
  // extra_headers must end each of its lines with CRLF, since it is pasted in as it stands.
  Answer send(std::string_view method, std::string_view target, std::string_view body = {},
              std::string_view content_type = "application/json", std::string_view extra_headers = {}) {
    // The request text is built by hand so that percent escapes in target reach the server
    // unchanged.
    std::string req = std::string(method) + " /api/storage" + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!content_type.empty()) req += "Content-Type: " + std::string(content_type) + "\r\n";
    req += std::string(extra_headers);
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    // A connection of its own for each call lets several threads use send at once.
    http_test::Client client(server_->port());
    auto res = client.request(req);
    // Braced initialisers run left to right, so status and body are read before res is moved from.
    return {res.result_int(), res.body(), std::move(res)};
  }

  // The file that holds an object on disk, used to look past the API at what was really stored or
  // to alter it.
  std::filesystem::path object_path(std::string_view key) const {
    return dir_.path() / "storage" / std::string(k_dev_prefix) / std::string(key);
  }
  std::string token_of(const Answer& link) const { return link.json()["headers"]["X-Upload-Token"]; }
  // Converts to the clock's own tick, whose length depends on the platform: with nanosecond ticks,
  // 901 s adds 901,000,000,000.
  void advance(std::chrono::seconds s) { now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(s).count(); }

  // Members are destroyed in reverse order: the server stops first, then platform_ is released,
  // then the clock value its lambda reads goes, and the directory last.
  TempDir dir_;
  // Starts at the real time and then stands still until advance is called, so a slow run cannot
  // expire a token. Atomic because the server reads it while the test thread may change it.
  std::atomic<std::chrono::system_clock::rep> now_{std::chrono::system_clock::now().time_since_epoch().count()};
  platform::platform::PlatformServices::Ptr platform_;
  std::unique_ptr<http_test::TestServer> server_;
};

// One refused request. The error is compared by its start only, so the rest of the message may
// vary.
struct Case {
  const char* name;
  std::string body;
  unsigned status;
  std::string error_start;  // "" when the answer is not a JSON error
};

TEST_F(StorageRoutes, UploadChecksInOrder) {
  // The first row has two faults, and its message shows that the data is decoded before the key is
  // checked. "QR==" fails because R is 010001 and its last four bits belong to no byte, while Q in
  // "QQ==" is 010000 and leaves zeros. The \n in the second row is a JSON escape, so the decoder
  // meets a real line break. Broken or too deeply nested JSON gives 400; readable JSON of the
  // wrong shape gives 422.
  const std::vector<Case> cases = {
      {"bad base64 before bad key", R"({"key":"../x","data":"QQ","content_type":"text/plain"})", 400,
       "Invalid configuration: Invalid base64 data: "},
      {"line break in base64", R"({"key":"a","data":"QUFB\nQUFB","content_type":"text/plain"})", 400,
       "Invalid configuration: Invalid base64 data: "},
      {"url-safe alphabet", R"({"key":"a","data":"-_-_","content_type":"text/plain"})", 400,
       "Invalid configuration: Invalid base64 data: "},
      {"stray bits", R"({"key":"a","data":"QR==","content_type":"text/plain"})", 400,
       "Invalid configuration: Invalid base64 data: "},
      {"parent segment", R"({"key":"a/../../x","data":"QQ==","content_type":"text/plain"})", 400,
       "Invalid configuration: Invalid key 'a/../../x'"},
      {"absolute key", R"({"key":"/x","data":"QQ==","content_type":"text/plain"})", 400,
       "Invalid configuration: Invalid key '/x'"},
      {"NUL in key", R"({"key":"a\u0000b","data":"QQ==","content_type":"text/plain"})", 400,
       "Invalid configuration: Invalid key"},
      {"backslash in key", R"({"key":"..\\x","data":"QQ==","content_type":"text/plain"})", 400,
       "Invalid configuration: Invalid key"},
      {"empty key", R"({"key":"","data":"QQ==","content_type":"text/plain"})", 400, "Invalid configuration: Invalid key"},
      {"nested too deep", R"({"key":"a","data":"QQ==","content_type":"text/plain","x":)" + std::string(2000, '[') +
                              std::string(2000, ']') + "}",
       400, ""},
      {"missing data", R"({"key":"a","content_type":"text/plain"})", 422, ""},
      {"repeated key", R"({"key":"a","key":"b","data":"","content_type":"text/plain"})", 422, ""},
      {"data of the wrong kind", R"({"key":"a","data":5,"content_type":"text/plain"})", 422, ""},
      {"short array", R"(["a","QQ=="])", 422, ""},
      {"not JSON", R"({"key":)", 400, ""},
  };
  for (const auto& c : cases) {
    auto a = send("POST", "/upload", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.error_start.empty()) {
      EXPECT_THAT(a.json()["error"].get<std::string>(), StartsWith(c.error_start)) << c.name;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x"));
  // Several rows pair the valid key "a" with a faulty body, and none of them may leave an object
  // behind.
  EXPECT_FALSE(std::filesystem::exists(object_path("a")));
  // Empty data is valid, so the declared content type is the one thing left to refuse here.
  EXPECT_EQ(send("POST", "/upload", R"({"key":"a","data":"","content_type":"text/plain"})", "text/plain").status, 415);
}

TEST_F(StorageRoutes, UploadStoresTheRecord) {
  // Two dots inside a segment are allowed; only a segment that is ".." is refused. "aGk=" decodes
  // to two bytes, and the unknown member "extra" is ignored.
  auto a = send("POST", "/upload",
                R"({"key":"a..b/x.txt","data":"aGk=","content_type":"text/plain","metadata":{"k":"v"},"extra":[1]})");
  EXPECT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.body, "");
  auto meta = send("GET", "/metadata/a..b/x.txt", "", "");
  ASSERT_EQ(meta.status, 200) << meta.body;
  EXPECT_EQ(meta.json()["size"], 2);
  EXPECT_EQ(meta.json()["tags"], Json::parse(R"({"k":"v"})"));
  EXPECT_EQ(meta.json()["filename"], "a..b/x.txt");

  // The array form gives key, data, content type and metadata by position. Null metadata is stored
  // as no tags, which reads back as an empty object.
  EXPECT_EQ(send("POST", "/upload", R"(["empty","",  "text/plain", null])").status, 201);
  auto empty = send("GET", "/metadata/empty", "", "");
  EXPECT_EQ(empty.json()["size"], 0);
  EXPECT_EQ(empty.json()["tags"], Json::object());
}

TEST_F(StorageRoutes, UploadLinkChecksInOrder) {
  // The first row also has a bad key, so its message proves that the size is checked first.
  // 104857601 is 100 MiB plus one byte, and 18446744073709551616 is 2^64, one more than an
  // unsigned 64-bit integer holds.
  const std::vector<Case> cases = {
      {"size above maximum", R"({"key":"../x","content_type":"text/plain","size_limit":104857601})", 400,
       "Invalid configuration: Size limit exceeds maximum allowed: 104857600"},
      {"key checked last", R"({"key":"../x","content_type":"text/plain"})", 400, "Invalid configuration: Invalid key"},
      {"negative size", R"({"key":"a","content_type":"text/plain","size_limit":-1})", 422, ""},
      {"fractional size", R"({"key":"a","content_type":"text/plain","size_limit":1.5})", 422, ""},
      {"size beyond 64 bits", R"({"key":"a","content_type":"text/plain","size_limit":18446744073709551616})", 422,
       ""},
  };
  for (const auto& c : cases) {
    auto a = send("POST", "/upload-url", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.error_start.empty()) {
      EXPECT_THAT(a.json()["error"].get<std::string>(), StartsWith(c.error_start)) << c.name;
    }
  }
  // Exactly 100 MiB is still accepted, so the limit is inclusive.
  auto link = send("POST", "/upload-url", R"({"key":"a.txt","content_type":"text/plain","size_limit":104857600})");
  ASSERT_EQ(link.status, 200) << link.body;
  Json j = link.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The comparison covers the order of the members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "method", "headers", "expires_in"}));
  EXPECT_EQ(j["method"], "PUT");
  EXPECT_EQ(j["expires_in"], 900);
  EXPECT_EQ(j["headers"]["Content-Type"], "text/plain");
  // 36 characters is the length of a UUID written with its hyphens.
  EXPECT_EQ(token_of(link).size(), 36u);
  EXPECT_THAT(j["url"].get<std::string>(), HasSubstr("/api/storage/upload/" + token_of(link)));
}

TEST_F(StorageRoutes, TokenUploadRoundTripAndStatuses) {
  auto link = send("POST", "/upload-url", R"({"key":"docs/report.csv","content_type":"text/csv","size_limit":4})");
  ASSERT_EQ(link.status, 200) << link.body;
  std::string token = token_of(link);

  // Five bytes against a limit of four. The refusal must not use up the token, because the next
  // request redeems the same one.
  auto too_big = send("PUT", "/upload/" + token, "12345", "application/octet-stream");
  EXPECT_EQ(too_big.status, 413) << too_big.body;
  // The type sent with the PUT has no effect: the download below carries text/csv, the type fixed
  // when the link was made.
  auto ok = send("PUT", "/upload/" + token, "1234", "application/x-ignored");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json(), Json::parse(R"({"success":true})"));

  // A redeemed token answers just like one that was never issued, with 404.
  auto again = send("PUT", "/upload/" + token, "1234", "");
  EXPECT_EQ(again.status, 404);
  EXPECT_THAT(again.json()["error"].get<std::string>(), StartsWith("Upload failed: Storage error: Invalid or expired token: "));
  EXPECT_EQ(again.body.find(token), std::string::npos) << "the token is echoed: " << again.body;

  auto got = send("GET", "/download/docs/report.csv", "", "");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "1234");
  EXPECT_EQ(got.raw[boost::beast::http::field::content_type], "text/csv");
  EXPECT_EQ(got.raw[boost::beast::http::field::content_length], "4");
  EXPECT_EQ(got.raw.count(boost::beast::http::field::transfer_encoding), 0u);
  EXPECT_EQ(got.raw["X-Content-Type-Options"], "nosniff");
  // The offered file name is the last segment of the key, without "docs/".
  EXPECT_EQ(got.raw["Content-Disposition"], "inline; filename=\"report.csv\"; filename*=UTF-8''report.csv");

  auto unknown = send("PUT", "/upload/00000000-0000-4000-8000-000000000000", "x", "");
  EXPECT_EQ(unknown.status, 404);

  auto late = send("POST", "/upload-url", R"({"key":"late.txt","content_type":"text/plain"})");
  // A link lives 900 s, so one second more expires it. An expired token gives 410, apart from the
  // 404 of a used or unknown one.
  advance(std::chrono::seconds(901));
  auto expired = send("PUT", "/upload/" + token_of(late), "x", "");
  EXPECT_EQ(expired.status, 410) << expired.body;
  EXPECT_EQ(expired.body.find(token_of(late)), std::string::npos);
}

// A download goes out under Content-Length. An object whose file was rewritten behind the
// storage's back is described by the bytes that are there, so the length and the body agree.
TEST_F(StorageRoutes, DownloadLengthMatchesTheBytesEvenWhenChangedBehindTheStorage) {
  // One text is shorter and one longer than the four bytes uploaded. The second round also shows
  // that a new upload replaces an object under the same key.
  for (const std::string content : {"12", "12345678"}) {
    SCOPED_TRACE(content);
    auto link = send("POST", "/upload-url", R"({"key":"changed.bin","content_type":"application/octet-stream"})");
    ASSERT_EQ(send("PUT", "/upload/" + token_of(link), "1234", "").status, 200);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the download reads it.
    std::ofstream(object_path("changed.bin"), std::ios::binary | std::ios::trunc) << content;

    auto got = send("GET", "/download/changed.bin", "", "");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.raw[boost::beast::http::field::content_length], std::to_string(content.size()));
    EXPECT_EQ(got.body, content);
  }
}

TEST_F(StorageRoutes, ConcurrentRedemptionStoresOnce) {
  auto link = send("POST", "/upload-url", R"({"key":"once.bin","content_type":"application/octet-stream"})");
  std::string token = token_of(link);
  constexpr int k_clients = 8;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<unsigned> statuses(k_clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < k_clients; ++i) {
    // Each client sends 64 KiB of its own letter, so bytes from two uploads could be told apart in
    // the stored object.
    threads.emplace_back([&, i] { statuses[i] = send("PUT", "/upload/" + token, std::string(64 * 1024, char('a' + i)), "").status; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 404u), k_clients - 1);
  auto got = send("GET", "/download/once.bin", "", "");
  ASSERT_EQ(got.body.size(), 64u * 1024);
  // Finds nothing only if every byte equals the first, meaning that one client's body was stored
  // whole.
  EXPECT_EQ(got.body.find_first_not_of(got.body[0]), std::string::npos);
}

TEST_F(StorageRoutes, MissingObjectsAndBadKeys) {
  struct Row {
    const char* method;
    const char* target;
    unsigned status;
  };
  // Escapes are decoded before the key is checked: "..%2Fescape" becomes "../escape" and gives 400
  // as a bad key, not 404 as a missing object. A repeated prefix is refused rather than one of the
  // two being picked, and a known path with the wrong method gives 405.
  for (const Row& r : {Row{"GET", "/metadata/nope.txt", 404}, Row{"DELETE", "/delete/nope.txt", 404},
                       Row{"GET", "/download/nope.txt", 404}, Row{"GET", "/download/..%2Fescape", 400},
                       Row{"GET", "/metadata/a%2F..%2F..%2Fx", 400}, Row{"GET", "/metadata/a%00b", 400}, Row{"DELETE", "/delete/%2Fetc%2Fpasswd", 400},
                       Row{"GET", "/list?limit=abc", 400}, Row{"GET", "/list?prefix=a&prefix=b", 400},
                       Row{"GET", "/list?prefix=..%2F", 400}, Row{"GET", "/upload-url", 405}}) {
    EXPECT_EQ(send(r.method, r.target, "", "").status, r.status) << r.method << " " << r.target;
  }
  // A body over the limit is refused from its declared length, before it is sent.
  http_test::Client client(server_->port());
  // Written out by hand because send derives Content-Length from the body it really sends. The
  // declared length is one byte over 100 MiB.
  auto big = client.request("POST /api/storage/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: 104857601\r\n\r\n");
  EXPECT_EQ(big.result_int(), 413);
}

TEST_F(StorageRoutes, ListedKeysCanBeDownloadedAndDeleted) {
  ASSERT_EQ(send("POST", "/upload", R"({"key":"docs/a.txt","data":"QQ==","content_type":"text/plain"})").status, 201);
  ASSERT_EQ(send("POST", "/upload", R"({"key":"img/b.png","data":"Qg==","content_type":"image/png"})").status, 201);
  auto all = send("GET", "/list", "", "");
  ASSERT_EQ(all.status, 200) << all.body;
  ASSERT_EQ(all.json().size(), 2u);
  // Listed keys go into the paths unchanged, slashes included, so the listing and the other routes
  // must name objects alike.
  for (const auto& entry : all.json()) {
    std::string key = entry["key"];
    EXPECT_EQ(send("GET", "/download/" + key, "", "").status, 200) << key;
    EXPECT_EQ(send("GET", "/metadata/" + key, "", "").status, 200) << key;
  }
  auto docs = send("GET", "/list?prefix=docs%2F&limit=10", "", "");
  ASSERT_EQ(docs.json().size(), 1u);
  EXPECT_EQ(docs.json()[0]["key"], "docs/a.txt");
  // A limit of zero means no entries, not a default count.
  EXPECT_EQ(send("GET", "/list?limit=0", "", "").json(), Json::array());
  EXPECT_EQ(send("DELETE", "/delete/docs/a.txt", "", "").status, 204);
  EXPECT_EQ(send("DELETE", "/delete/docs/a.txt", "", "").status, 404);
}

TEST_F(StorageRoutes, ScriptTypesDownloadAsAttachments) {
  // The key holds a quote that would end the quoted file name early and start a new parameter. The
  // content type has capitals and a charset, and must still be recognised as HTML.
  ASSERT_EQ(send("POST", "/upload", R"({"key":"x\"; evil=1.html","data":"PHNjcmlwdD4=","content_type":"Text/HTML; charset=utf-8"})")
                .status,
            201);
  auto got = send("GET", "/download/x%22%3B%20evil%3D1.html", "", "");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.raw["X-Content-Type-Options"], "nosniff");
  // In the plain filename the quote becomes an underscore, while filename* keeps the exact name in
  // percent-encoded form.
  EXPECT_EQ(got.raw["Content-Disposition"],
            "attachment; filename=\"x_; evil=1.html\"; filename*=UTF-8''x%22%3B%20evil%3D1.html");
  // XML types count as script types too, including one known only by its "+xml" ending.
  for (const char* type : {"image/svg+xml", "application/xml", "application/atom+xml"}) {
    std::string body = std::string(R"({"key":"f","data":"QQ==","content_type":")") + type + "\"}";
    ASSERT_EQ(send("POST", "/upload", body).status, 201);
    EXPECT_THAT(std::string(send("GET", "/download/f", "", "").raw["Content-Disposition"]), StartsWith("attachment")) << type;
  }
}

TEST_F(StorageRoutes, RequestsFromOtherSitesAreRefused) {
  const std::string body = R"({"key":"c.txt","data":"QQ==","content_type":"text/plain"})";
  auto cross = send("POST", "/upload", body, "application/json", "Origin: http://evil.example\r\n");
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.raw.count("Access-Control-Allow-Origin"), 0u);
  EXPECT_FALSE(std::filesystem::exists(object_path("c.txt")));
  // Sec-Fetch-Site is enough without an Origin header, and reads are refused as well as writes.
  EXPECT_EQ(send("GET", "/list", "", "", "Sec-Fetch-Site: cross-site\r\n").status, 403);
  // The object does not exist at this point, so 403 instead of 404 shows that the origin is
  // checked before the lookup. The opaque origin "null" counts as foreign.
  EXPECT_EQ(send("DELETE", "/delete/c.txt", "", "", "Origin: null\r\n").status, 403);
  // This origin matches the Host that send writes, so the same body that was refused above is now
  // stored.
  EXPECT_EQ(send("POST", "/upload", body, "application/json", "Origin: http://127.0.0.1\r\n").status, 201);
  EXPECT_TRUE(std::filesystem::exists(object_path("c.txt")));
}

}  // namespace
}  // namespace site::storage_routes
