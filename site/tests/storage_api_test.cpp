// The storage API's records and operations over real local storage in a temporary directory: the
// strict record readers, the key and content-type rules, the check order of each operation with
// nothing stored on a refusal, and missing objects reported as not found.
#include "site/storage_api.hpp"

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "platform/storage/storage.hpp"
#include "platform/tests/storage_test_util.hpp"
#include "site/tests/dev_storage_bundle.hpp"
#include "site/upload_body.hpp"

namespace site::storage_api {
namespace {

using error::ServerErrorKind;
using platform::storage::testing::run;
using platform::storage::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace storage = platform::storage;

using testing::k_dev_prefix;

// A refusal comes in two sorts: the body is not JSON, or it is JSON but not a valid record. The
// not_json flag tells them apart, and the rows pin which fault falls on which side; text after a
// complete object counts as not JSON.
TEST(StorageApiRecords, UploadRequestReader) {
  // not_json and message are read for refused rows alone, so the accepted rows leave them at their
  // defaults.
  struct Row {
    const char* name;
    std::string json;
    bool ok;
    bool not_json = false;
    const char* message = "";
  };
  const std::vector<Row> rows = {
      {"object with extras", R"({"extra":{"a":[1]},"key":"k","data":"QQ==","content_type":"t","metadata":{"a":"b"}})", true},
      {"null metadata", R"({"key":"k","data":"","content_type":"t","metadata":null})", true},
      {"array form", R"(["k","QQ==","t",{"a":"b"}])", true},
      {"missing data", R"({"key":"k","content_type":"t"})", false, false, "missing field `data`"},
      {"repeated key", R"({"key":"k","key":"j","data":"","content_type":"t"})", false, false, "duplicate field `key`"},
      {"wrong kind", R"({"key":1,"data":"","content_type":"t"})", false, false, "key: invalid type"},
      {"metadata value not text", R"({"key":"k","data":"","content_type":"t","metadata":{"a":1}})", false, false,
       "metadata.a"},
      {"short array", R"(["k","QQ=="])", false, false, "expected struct UploadRequest with 4 elements"},
      {"not a record", R"("k")", false, false, "expected struct UploadRequest"},
      {"not JSON", R"({"key":)", false, true},
      {"trailing text", R"({"key":"k","data":"","content_type":"t"} x)", false, true},
  };
  for (const auto& r : rows) {
    auto got = read_upload_request(r.json);
    // A mismatch has to stop the test, because the lines below read the error of a result that
    // must hold one.
    ASSERT_EQ(got.ok(), r.ok) << r.name;
    if (!r.ok) {
      EXPECT_EQ(got.error().not_json, r.not_json) << r.name;
      EXPECT_THAT(got.error().message, HasSubstr(r.message)) << r.name;
    }
  }
  // The array form has no names, so position decides: key, data, content type, metadata.
  // Reordering the fields of the record would change what such a body means.
  auto full = read_upload_request(R"(["k","QQ==","t",{"a":"b"}])");
  EXPECT_EQ(full->key, "k");
  EXPECT_EQ(full->data, "QQ==");
  EXPECT_EQ(full->content_type, "t");
  EXPECT_EQ(full->metadata, (std::map<std::string, std::string>{{"a", "b"}}));
  // A metadata of null reads as absent, not as an empty map.
  EXPECT_FALSE(read_upload_request(R"({"key":"k","data":"","content_type":"t","metadata":null})")->metadata);
}

// The data's text with its JSON escapes undone.
std::string data_text(const UploadRecord& r) {
  // A record carries its data in one of two ways: as a view of the raw JSON text in data_json, or
  // already unescaped in fields.data. The view has to be tried first, since fields.data is empty
  // when it is set.
  if (!r.data_json) return r.fields.data;
  std::string out;
  upload_body::DataRuns runs(*r.data_json, true);
  // next gives the text run by run. An empty run marks the end and no run at all marks malformed
  // text, so the two ways out of this loop mean different things.
  while (auto run = runs.next(1024)) {
    if (run->empty()) return out;
    out += *run;
  }
  return "<malformed>";
}

// Reading a record with its data left in the body gives exactly what the whole read gives: the same
// fields, or the same refusal with the same position, wherever the fault lies relative to the data.
TEST(StorageApiRecords, RecordWithDataInPlaceReadsLikeTheWhole) {
  // Data of 3000 characters pushes the later faults far along the line. A reader that skips over
  // the data without counting its columns would then report another position than the whole read.
  const std::string long_data(3000, 'A');
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // No outcome is written beside the bodies: the whole read of the same body is the expected
  // result, so a new case needs just its text. Among them are a "data" key inside metadata, which
  // must not be taken for the record's own, and a key spelled with an escape that does name it.
  const std::vector<std::string> bodies = {
      R"({"key":"k","data":"QQ==","content_type":"t","metadata":{"a":"b"}})",
      R"({"data":"Q\/Q=","key":"k","content_type":"t"})",
      R"(["k","QQ==","t",{"a":"b"}])",
      R"({"metadata":{"data":"AA=="},"data":"QQ==","key":"k","content_type":"t"})",
      R"({"d\u0061ta":"QQ\u003d=","key":"k","content_type":"t"})",
      R"({"key":"k","data":"","content_type":"t","metadata":null})",
      // faults after the data, on its line and below it
      "{\"data\":\"" + long_data + "\",\"key\":\"k\" \"content_type\":\"t\"}",
      "{\"data\":\"" + long_data + "\",\"key\":\"k\",\"key\":\"j\",\"content_type\":\"t\"}",
      "{\"data\":\"" + long_data + "\",\"data\":\"QQ==\",\"key\":\"k\",\"content_type\":\"t\"}",
      "{\"data\":\"" + long_data + "\",\"key\":\"k\",\"content_type\":\"t\"} x",
      "{\"data\":\"" + long_data + "\",\"key\":\"k\",\"content_type\":\"t\",}",
      "{\"data\":\"" + long_data + "\",\n\"key\":1,\"content_type\":\"t\"}",
      "{\"data\":\"" + long_data + "\",\"key\":\"k\",\"content_type\":\"t\"",
      "{\"data\":\"" + long_data + "\",\"key\":\"k\",\"content_type\":\"t\",\"metadata\":" + deep + "}",
      "[\"k\",\"" + long_data + "\",\"t\"]",
      "[\"k\",\"" + long_data + "\",\"t\",{\"a\":1}]",
      "[\"k\",\"" + long_data + "\"," + std::string(600, '{'),
      "{\"data\":\"" + long_data + "\",\"key\":\"k\"}",
      "\xef\xbb\xbf{\"data\":\"" + long_data + "\",\"key\":\"k\" \"content_type\":\"t\"}",
      "{\n\n  \"key\":\"k\", \"data\": \"" + long_data + "\" , \"content_type\" 1}",
      // faults in or before the data
      R"({"data":"QQ\x==","key":"k","content_type":"t"})",
      "{\"data\":\"QQ\n==\",\"key\":\"k\",\"content_type\":\"t\"}",
      R"({"data":"QQ==)",
      R"({"key" "k","data":"QQ==","content_type":"t"})",
      R"({"data":5,"key":"k","content_type":"t"})",
      R"({"key":"k","content_type":"t","metadata":{"data":"QQ=="}})",
      "\xef\xbb\xbf{\"key\":\"k\",\"data\":\"QQ==\",\"content_type\":\"t\"}",
  };
  for (const auto& body : bodies) {
    auto whole = read_upload_request(body);
    auto in_place = read_upload_record(body);
    // The start of the body is enough to tell the cases apart without printing thousands of
    // characters on a failure.
    const std::string shown = body.substr(0, 120);
    // The branches below look at the whole read alone to choose between value and error, so both
    // results must agree before either is opened.
    ASSERT_EQ(in_place.ok(), whole.ok()) << shown;
    if (whole.ok()) {
      EXPECT_EQ(in_place->fields.key, whole->key) << shown;
      EXPECT_EQ(in_place->fields.content_type, whole->content_type) << shown;
      EXPECT_EQ(in_place->fields.metadata, whole->metadata) << shown;
      EXPECT_EQ(data_text(*in_place), whole->data) << shown;
    } else {
      EXPECT_EQ(in_place.error().not_json, whole.error().not_json) << shown;
      EXPECT_EQ(in_place.error().message, whole.error().message) << shown;
    }
  }
  // The data is left in the body, not copied.
  const std::string body = "{\"key\":\"k\",\"data\":\"" + long_data + "\",\"content_type\":\"t\"}";
  auto record = read_upload_record(body);
  ASSERT_TRUE(record.ok());
  ASSERT_TRUE(record->data_json.has_value());
  // Equal addresses prove that the view points into the body: here it starts at offset 19, just
  // after the opening quote of the data. The body must therefore outlive the record.
  EXPECT_EQ(record->data_json->data(), body.data() + body.find(long_data));
  EXPECT_TRUE(record->fields.data.empty());
}

// The same agreement over bodies broken at random: quotes, backslashes, brackets, separators,
// line breaks, control and non-ASCII bytes put in, taken out or swapped anywhere.
TEST(StorageApiRecords, RecordWithDataInPlaceReadsLikeTheWholeWhenMangled) {
  // The seeds cover an escaped slash, the array form with a line break in it, and metadata placed
  // before the data with a "data" key nested inside.
  const std::vector<std::string> seeds = {
      R"({"key":"k","data":"QUJD\/RA==","content_type":"t","metadata":{"data":"x","a":"b"}})",
      "[\"k\",\n\"QUJDRA==\",\"t\",{\"a\":\"b\"}]",
      R"({"metadata":{"n":[1,2,{"data":"y"}]},"data":"Q\u0055JDRA==","key":"k","content_type":"t"})",
  };
  static constexpr std::string_view kBytes = "\"\\{}[],: \n\x01\xc3\xa9u0dD8=AQ/";
  // The fixed seed gives the same bodies on each run, so a failing one can be reproduced.
  std::mt19937 random(20240611);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (int round = 0; round < 20000; ++round) {
    std::string body = seeds[pick(seeds.size())];
    for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
      // The position may equal the size, which lets an insert append at the end. Erase and replace
      // have no byte there, so they check the position first and leave the body as it is. The
      // added 1 also keeps pick from dividing by zero.
      const std::size_t at = pick(body.size() + 1);
      const char c = kBytes[pick(kBytes.size())];
      switch (pick(3)) {
        case 0: body.insert(at, 1, c); break;
        case 1: if (at < body.size()) body.erase(at, 1); break;
        default: if (at < body.size()) body[at] = c; break;
      }
    }
    auto whole = read_upload_request(body);
    auto in_place = read_upload_record(body);
    ASSERT_EQ(in_place.ok(), whole.ok()) << body;
    if (whole.ok()) {
      ASSERT_EQ(data_text(*in_place), whole->data) << body;
      ASSERT_EQ(in_place->fields.key, whole->key) << body;
      ASSERT_EQ(in_place->fields.metadata, whole->metadata) << body;
    } else {
      ASSERT_EQ(in_place.error().message, whole.error().message) << body;
      ASSERT_EQ(in_place.error().not_json, whole.error().not_json) << body;
    }
  }
}

TEST(StorageApiRecords, UploadLinkRequestAndListQuery) {
  // Each value is spliced in as raw JSON, so the last one is a string and not a number.
  // 18446744073709551616 is 2^64, one more than 64 bits hold, and 1e3 is refused for its form
  // although its value is whole. All are valid JSON, hence not_json stays false.
  for (const char* bad : {"-1", "1.5", "1e3", "18446744073709551616", "\"5\""}) {
    auto got = read_generate_upload_url_request(std::string(R"({"key":"k","content_type":"t","size_limit":)") + bad + "}");
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_FALSE(got.error().not_json) << bad;
  }
  // The reader takes the largest 64-bit value. The tenant's maximum is not its concern:
  // generate_upload_url applies that later.
  auto max = read_generate_upload_url_request(R"(["k","t",18446744073709551615])");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->size_limit, 18446744073709551615ULL);
  EXPECT_FALSE(read_generate_upload_url_request(R"({"key":"k","content_type":"t","size_limit":null})")->size_limit);

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Unknown names are passed over and the order of the pairs does not matter.
  auto q = read_list_query(Pairs{{"limit", "7"}, {"other", "x"}, {"prefix", "docs/"}});
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->limit, 7u);
  EXPECT_EQ(q->prefix, "docs/");
  // A limit is digits alone: no sign, no space, not empty, and below 2^64. A repeated name is
  // refused even when both values are equal, so no rule is needed for which one wins.
  for (const Pairs& bad : {Pairs{{"limit", "abc"}}, Pairs{{"limit", "-1"}}, Pairs{{"limit", "+1"}}, Pairs{{"limit", ""}},
                           Pairs{{"limit", "1 "}}, Pairs{{"limit", "18446744073709551616"}},
                           Pairs{{"prefix", "a"}, {"prefix", "b"}}, Pairs{{"limit", "1"}, {"limit", "1"}}}) {
    EXPECT_FALSE(read_list_query(bad).ok()) << bad.front().first << "=" << bad.front().second;
  }
}

TEST(StorageApiRules, KeysAndContentTypes) {
  using platform::storage::KeyUse;
  for (const KeyUse use : {KeyUse::Store, KeyUse::Address}) {
    // Two dots are harmless inside a longer segment, as in "a..b/x"; it is a whole segment of dots
    // that is refused below. A trailing slash is accepted.
    for (const char* ok : {"a", "a..b/x", "photos/cat.png", "a/b/", "x\"y"}) EXPECT_EQ(key_refusal(ok, use), std::nullopt) << ok;
    for (const char* bad : {"", "/x", "../x", "a/../../x", "a/..", "."}) EXPECT_NE(key_refusal(bad, use), std::nullopt) << bad;
    // The length of 3 is needed: without it the string would end at the zero byte and become "a",
    // which is an accepted key.
    EXPECT_NE(key_refusal(std::string("a\0b", 3), use), std::nullopt);
  }
  // What only a new key may not be: an object stored under it before stays addressable.
  const std::string long_key(1025, 'k');
  // The three keys differ in what bars them from new use: a backslash, a length of 1025, and a
  // single segment of 256 characters. Applying the Store rules to reads or deletes would cut off
  // objects already stored under such keys.
  for (const std::string& key : {std::string("a\\b"), long_key, "a/" + std::string(256, 'c')}) {
    EXPECT_NE(key_refusal(key, KeyUse::Store), std::nullopt) << key.substr(0, 20);
    EXPECT_EQ(key_refusal(key, KeyUse::Address), std::nullopt) << key.substr(0, 20);
  }
  // A prefix may be empty or stop in the middle of a name, and it may be as long as an addressable
  // key.
  for (const std::string& ok : {std::string(), std::string("docs/"), std::string("a"), std::string("a..b"), long_key}) {
    EXPECT_EQ(prefix_refusal(ok), std::nullopt) << ok.substr(0, 20);
  }
  for (const char* bad : {"../", "/docs", "a/../b"}) EXPECT_NE(prefix_refusal(bad), std::nullopt) << bad;

  const std::vector<std::string> allowed = {"image/png", "application/pdf"};
  // An empty list means no restriction. Once the list has entries, even a missing content type is
  // refused.
  EXPECT_TRUE(content_type_allowed("anything", {}));
  EXPECT_TRUE(content_type_allowed("image/png", allowed));
  // Case and parameters are dropped before comparing, so this becomes "image/png". What remains
  // has to match in full: one letter more or less fails, and an allowed type named inside a
  // parameter does not count.
  EXPECT_TRUE(content_type_allowed("IMAGE/PNG; charset=binary", allowed));
  EXPECT_FALSE(content_type_allowed("image/pngx", allowed));
  EXPECT_FALSE(content_type_allowed("image/pn", allowed));
  EXPECT_FALSE(content_type_allowed("", allowed));
  EXPECT_FALSE(content_type_allowed("text/html; x=image/png", allowed));
}

class StorageApiOps : public ::testing::Test {
 protected:
  // The platform is built from the directory's path, so dir_ has to be declared before platform_:
  // members are initialized in the order of declaration. It also means that the platform is
  // destroyed first.
  StorageApiOps() : platform_(testing::dev_storage_bundle(dir_.str() + "/storage")) {}
  bool stored(std::string_view key) const {
    // Looks at the disk directly instead of asking the API, so a wrong answer from the operations
    // cannot hide a stored file.
    return std::filesystem::exists(dir_.path() / "storage" / std::string(k_dev_prefix) / std::string(key));
  }

  TempDir dir_;
  Platform platform_;
};

TEST_F(StorageApiOps, UploadChecksRunInOrderAndStoreNothing) {
  struct Row {
    UploadRequest request;
    const char* error_start;
  };
  // The first row breaks two rules at once, base64 lacking its padding and a key that climbs out,
  // and must report the data. The second has good data and the same key, so the key's refusal
  // comes through. This pins the order: data, then key.
  const std::vector<Row> rows = {
      {{"../x", "QQ", "", std::nullopt}, "Invalid configuration: Invalid base64 data: "},
      {{"../x", "QQ==", "text/plain", std::nullopt}, "Invalid configuration: Invalid key '../x'"},
      {{"a/../b", "", "text/plain", std::nullopt}, "Invalid configuration: Invalid key 'a/../b'"},
  };
  for (const auto& r : rows) {
    auto got = run(upload_file(platform_, r.request));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ServerErrorKind::InvalidConfig);
    EXPECT_THAT(got.error().to_string(), StartsWith(r.error_start));
  }
  // These are the places where the refused keys would land if their dots were resolved: "../x" one
  // level above the prefix directory, "a/../b" at "b" inside it.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "storage" / "x"));
  EXPECT_FALSE(stored("b"));

  ASSERT_TRUE(run(upload_file(platform_, {"photos/cat.png", "aGk=", "image/png", std::map<std::string, std::string>{{"a", "b"}}})).ok());
  auto meta = run(get_file_metadata(platform_, "photos/cat.png"));
  ASSERT_TRUE(meta.ok());
  // The size counts decoded bytes: "aGk=" is four characters of text but stands for the two bytes
  // "hi".
  EXPECT_EQ(meta->size, 2u);
  EXPECT_EQ(meta->filename, "photos/cat.png");
  EXPECT_EQ(meta->content_type, "image/png");
  EXPECT_EQ(meta->tags.at("a"), "b");
  EXPECT_TRUE(meta->etag.has_value());
}

// Every file under the storage directory (objects, sidecars, unfinished writes).
std::vector<std::string> files_under(const std::filesystem::path& root) {
  std::vector<std::string> out;
  // The directory iterator throws on a missing root, so a directory not yet created counts as
  // holding no files.
  if (!std::filesystem::exists(root)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out.push_back(entry.path().string());
  }
  return out;
}

// A record whose data is in its body: decoded across many pieces, JSON escapes undone on the way,
// stored whole; a fault anywhere in a large text is the decoder's own description and stores nothing.
TEST_F(StorageApiOps, UploadFromTheBodyDecodesInPiecesAndStoresNothingOnAFault) {
  std::string bytes(1 << 20, '\0');
  // The term i / 251 shifts the pattern every 251 bytes, so it does not simply repeat every 256. A
  // piece lost, doubled or swapped while decoding then shows up in the comparison. Byte 0 is 0,
  // byte 1 is 239, byte 251 is 86.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  const std::string text = common::base64::encode(bytes);
  std::string escaped;  // every "/" written "\/", as some encoders do
  for (char c : text) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  const std::string body = R"({"data":")" + escaped + R"(","key":"big/blob.bin","content_type":"application/octet-stream"})";
  auto record = read_upload_record(body);
  ASSERT_TRUE(record.ok());
  // The record is moved in, but its data still points into body, which has to stay alive until run
  // returns.
  ASSERT_TRUE(run(upload_record(platform_, std::move(record).value())).ok());
  auto got = run(platform_->storage->get("big/blob.bin"));
  ASSERT_TRUE(got.ok());
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing two strings of a megabyte
  // each.
  EXPECT_TRUE(std::string(got->data.begin(), got->data.end()) == bytes);
  EXPECT_EQ(got->metadata.size, bytes.size());
  EXPECT_EQ(got->metadata.filename, "big/blob.bin");
  ASSERT_TRUE(run(delete_file(platform_, "big/blob.bin")).ok());
  // Taken after the delete, this is the state that the refused uploads below must leave untouched.
  const auto before = files_under(dir_.path() / "storage");

  struct Row {
    const char* name;
    std::string data;  // as written in the JSON string
  };
  std::string middle = text;
  middle[middle.size() / 2] = '-';
  // 1048576 bytes leave one over after groups of three, so the text ends in "==". Cutting three
  // characters therefore leaves a lone symbol in the last group. In "QR==" the R sets a bit that
  // belongs to no byte; "QQ==" is the canonical spelling. Both faults show only at the very end,
  // after the rest has been decoded.
  const std::vector<Row> rows = {
      {"bad symbol first", "*" + text.substr(1)},
      {"bad symbol midway", middle},
      {"escaped line break midway", text.substr(0, 400000) + "\\n" + text.substr(400000)},
      {"cut short at the end", text.substr(0, text.size() - 3)},
      {"non-canonical last symbol", text.substr(0, text.size() - 4) + "QR=="},
      {"padding midway", text.substr(0, 600000) + "==" + text.substr(600000)},
  };
  for (const auto& r : rows) {
    std::string plain;
    upload_body::DataRuns runs(r.data, true);
    while (auto piece = runs.next(4096)) {
      if (piece->empty()) break;
      plain += *piece;
    }
    // Decoding the unescaped text in one go supplies the expected description, so the upload in
    // pieces must word its fault just as the plain decoder does.
    auto expected = common::base64::decode(plain);
    ASSERT_FALSE(expected.ok()) << r.name;
    // With a bad key as well: the data's fault is the one reported.
    const std::string json = R"({"key":"../x","data":")" + r.data + R"(","content_type":"t"})";
    auto rec = read_upload_record(json);
    // Reading the record succeeds despite the bad base64 and the bad key. Both are left to
    // upload_record, so a caller cannot take a record that was read for one that can be stored.
    ASSERT_TRUE(rec.ok()) << r.name;
    auto stored = run(upload_record(platform_, std::move(rec).value()));
    ASSERT_FALSE(stored.ok()) << r.name;
    EXPECT_EQ(stored.error().to_string(), "Invalid configuration: Invalid base64 data: " + expected.error()) << r.name;
  }
  // The listing covers unfinished writes as well, so a fault late in the data must also clear away
  // what was written before it.
  EXPECT_EQ(files_under(dir_.path() / "storage"), before);
}

TEST_F(StorageApiOps, UploadLinkLimits) {
  // One byte over the maximum of 104857600, which is 100 * 1024 * 1024. The request is refused,
  // not cut down to the maximum.
  auto over = run(generate_upload_url(platform_, {"a", "text/plain", 104857601}));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(), "Invalid configuration: Size limit exceeds maximum allowed: 104857600");
  auto bad_key = run(generate_upload_url(platform_, {"../a", "text/plain", std::nullopt}));
  EXPECT_THAT(bad_key.error().to_string(), StartsWith("Invalid configuration: Invalid key"));

  // A limit of 0 is the tenant's maximum, not "unlimited": the link accepts exactly that much.
  auto zero = run(generate_upload_url(platform_, {"z", "text/plain", 0}));
  ASSERT_TRUE(zero.ok());
  auto json = zero->to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  // The order of the keys is compared too, so to_json has to keep the order in which it writes
  // them.
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "method", "headers", "expires_in"}));
  EXPECT_EQ(json["expires_in"], 900);
  std::string token = zero->headers.at("X-Upload-Token");
  EXPECT_THAT(zero->url, HasSubstr("/api/storage/upload/" + token));
  // The token alone leads to the key: no key is passed here, yet the bytes end up under "z".
  ASSERT_TRUE(run(platform_->storage->put_with_token(token, storage::Bytes(3, 'x'))).ok());
  EXPECT_TRUE(stored("z"));
}

TEST_F(StorageApiOps, ListMetadataAndDeleteShareKeys) {
  ASSERT_TRUE(run(upload_file(platform_, {"docs/a.txt", "QQ==", "text/plain", std::nullopt})).ok());
  ASSERT_TRUE(run(upload_file(platform_, {"img/b.png", "Qg==", "image/png", std::nullopt})).ok());
  auto all = run(list_files(platform_, {}));
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // A key from the listing must work as it stands in the other operations, so the storage prefix
  // may not show in it.
  for (const auto& info : *all) EXPECT_TRUE(run(get_file_metadata(platform_, info.key)).ok()) << info.key;
  auto docs = run(list_files(platform_, {std::string("docs/"), 10}));
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ(docs->front().key, "docs/a.txt");
  // Here a limit of 0 means no entries, unlike the size limit of an upload link, where 0 stands
  // for the maximum.
  EXPECT_TRUE(run(list_files(platform_, {std::nullopt, 0}))->empty());
  EXPECT_EQ(run(list_files(platform_, {std::string("../"), std::nullopt})).error().kind(), ServerErrorKind::InvalidConfig);

  ASSERT_TRUE(run(delete_file(platform_, "docs/a.txt")).ok());
  // Deleting a missing object is an error with status 404, not a silent success, so a caller that
  // repeats a delete has to expect it.
  auto again = run(delete_file(platform_, "docs/a.txt"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().status(), 404);
  auto missing = run(get_file_metadata(platform_, "docs/a.txt"));
  EXPECT_EQ(missing.error().status(), 404);
}

}  // namespace
}  // namespace site::storage_api
