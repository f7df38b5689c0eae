/*
 * Checks the JSON form of the storage records in both directions. Hand-built records go through
 * the pretty and compact writers and are compared with literal text, which fixes member order,
 * spacing and escapes. The reader is then fed the pretty writer's own output, which must give back
 * an equal record, and hand-written text that it must accept or refuse. The tests share no state,
 * so they can run in any order.
 */
#include <limits>

#include <gtest/gtest.h>

#include "platform/storage/records.hpp"

namespace platform::storage {
namespace {

TEST(StorageRecords, PrettyRenderingIsByteExact) {
  // The tags are given as k, a but expected as a, k, so the output follows key order. The second
  // value is q, a quote, a backslash and the byte 0x01, and the last three must come out escaped.
  StorageMetadata m{"image/png", 5, 1700000000, {{"k", "v"}, {"a", "q\"\\\x01"}}, "a.png",
                    "5d41402abc4b2a76b9719d911017c592"};
  EXPECT_EQ(to_pretty_json(m),
            "{\n"
            "  \"content_type\": \"image/png\",\n"
            "  \"size\": 5,\n"
            "  \"uploaded_at\": 1700000000,\n"
            "  \"tags\": {\n"
            "    \"a\": \"q\\\"\\\\\\u0001\",\n"
            "    \"k\": \"v\"\n"
            "  },\n"
            "  \"filename\": \"a.png\",\n"
            "  \"etag\": \"5d41402abc4b2a76b9719d911017c592\"\n"
            "}");
  // An empty tag map stays {} on one line even in pretty form, and absent optionals are written as
  // null instead of being left out.
  StorageMetadata bare{"text/plain", 0, 0, {}, std::nullopt, std::nullopt};
  EXPECT_EQ(to_pretty_json(bare),
            "{\n  \"content_type\": \"text/plain\",\n  \"size\": 0,\n  \"uploaded_at\": 0,\n"
            "  \"tags\": {},\n  \"filename\": null,\n  \"etag\": null\n}");
  EXPECT_EQ(to_compact_json(bare),
            R"({"content_type":"text/plain","size":0,"uploaded_at":0,"tags":{},"filename":null,"etag":null})");
}

TEST(StorageRecords, ListAndLinkShapes) {
  StorageObjectInfo info{"docs/a.txt", {"text/plain", 3, 7, {}, std::nullopt, "x"}, 9};
  EXPECT_EQ(to_compact_json(std::vector{info}),
            R"([{"key":"docs/a.txt","metadata":{"content_type":"text/plain","size":3,"uploaded_at":7,)"
            R"("tags":{},"filename":null,"etag":"x"},"last_modified":9}])");
  PresignedUrl url{"/api/storage/download/t", "GET", {}, 60};
  EXPECT_EQ(common::json_dump(to_json(url)),
            R"({"url":"/api/storage/download/t","method":"GET","headers":{},"expires_in":60})");
}

TEST(StorageRecords, RoundTripKeepsEveryField) {
  // The maximum, 18446744073709551615, would be rounded by a detour through double, so equality
  // shows that the numbers stay integers all the way.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (const StorageMetadata& m :
       {StorageMetadata{"a/b", max, max, {{"x", "é\n"}}, "n\"ame", "e"},
        StorageMetadata{"", 0, 0, {}, std::nullopt, std::nullopt}}) {
    auto back = read_storage_metadata(to_pretty_json(m));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, m);
  }
}

TEST(StorageRecords, ReaderAcceptsOptionalsAndExtraMembers) {
  // contentType counts as an unknown member and is skipped like extra, so content_type stays t.
  // Blanks around the object are accepted.
  auto m = read_storage_metadata(
      R"(  {"contentType":"x","content_type":"t","size":1,"uploaded_at":2,"tags":{},"extra":[1]}  )");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->content_type, "t");
  EXPECT_FALSE(m->filename.has_value());
  EXPECT_FALSE(m->etag.has_value());
}

TEST(StorageRecords, ReaderRefusals) {
  struct Case {
    const char* text;
    const char* expected_in_error;
  };
  // 10.0 is refused although it is whole, and 18446744073709551616 is one past the 64-bit maximum.
  // Where two fields are missing, the error names the one written first, such as size before
  // uploaded_at.
  const Case cases[] = {
      {R"({"content_type":"t","size":1,"size":2,"uploaded_at":2,"tags":{}})", "size"},
      {R"({"content_type":"t","size":1,"uploaded_at":2})", "missing field `tags`"},
      {R"({"size":1,"tags":{}})", "missing field `content_type`"},
      {R"({"content_type":"t","tags":{}})", "missing field `size`"},
      {R"({"contentType":"t","size":1,"uploaded_at":2,"tags":{}})", "missing field `content_type`"},
      {R"({"content_type":"t","size":-1,"uploaded_at":2,"tags":{}})", "size"},
      {R"({"content_type":"t","size":1.5,"uploaded_at":2,"tags":{}})", "size"},
      {R"({"content_type":"t","size":10.0,"uploaded_at":2,"tags":{}})", "size"},
      {R"({"content_type":"t","size":18446744073709551616,"uploaded_at":2,"tags":{}})", "size"},
      {R"({"content_type":"t","size":1,"uploaded_at":2,"tags":{"a":1}})", "tags"},
      {R"({"content_type":"t","size":1,"uploaded_at":2,"tags":{},"etag":5})", "etag"},
      {R"({"content_type":"t","size":1,"uploaded_at":2,"tags":{}} x)", "line"},
      {R"([1])", "object"},
  };
  for (const Case& c : cases) {
    auto m = read_storage_metadata(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_NE(m.error().find(c.expected_in_error), std::string::npos) << c.text << " -> " << m.error();
  }
}

}  // namespace
}  // namespace platform::storage
