// The JSON bridge's conversions and the adapter's result shapes over a bundle on a temporary
// project directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/runtime_adapter.hpp"
#include "platform/tests/storage_test_util.hpp"

namespace platform::bridge {
namespace {

using storage::testing::run;
using storage::testing::TempDir;

// A value of the wrong type or range leaves its option unset instead of failing the conversion.
// The limit is a signed 64-bit number, so -1 is kept while 9223372036854775808 (2^63) is one too
// large. The skip is unsigned: -1 is dropped and 18446744073709551615 (2^64 - 1) still fits. Input
// that is not an object sets nothing.
TEST(Bridge, FindOptionsFromJson) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> limit;
    std::optional<std::uint64_t> skip;
    // Whether a sort must be present; an explicit null counts as absent.
    bool sort;
  };
  const Case cases[] = {
      {R"({"limit":-1,"skip":-1})", -1, std::nullopt, false},
      {R"({"limit":10.5,"skip":2})", std::nullopt, 2, false},
      {R"({"limit":9223372036854775808,"skip":18446744073709551615})", std::nullopt, 18446744073709551615ull, false},
      {R"({"limit":"3","sort":null})", std::nullopt, std::nullopt, false},
      {R"({"sort":{"a":1},"projection":{"a":1}})", std::nullopt, std::nullopt, true},
      {R"([1,2])", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto o = json_to_find_options(Json::parse(c.json));
    EXPECT_EQ(o.limit, c.limit) << c.json;
    EXPECT_EQ(o.skip, c.skip) << c.json;
    EXPECT_EQ(o.sort.has_value(), c.sort) << c.json;
  }
}

// Wrongly typed fields fall back to the defaults, and a tag whose value is not a string is dropped
// while its neighbours stay: of {"a":"x","b":1} only "a" remains.
TEST(Bridge, UploadMetadataFromJson) {
  struct Case {
    const char* json;
    const char* content_type;
    std::map<std::string, std::string> tags;
    std::optional<std::string> filename;
  };
  const Case cases[] = {
      {"null", "application/octet-stream", {}, std::nullopt},
      {R"("text/plain")", "application/octet-stream", {}, std::nullopt},
      {R"({"contentType":5,"filename":7})", "application/octet-stream", {}, std::nullopt},
      {R"({"contentType":"image/png","filename":"a.png","tags":{"a":"x","b":1},"size":9})", "image/png",
       {{"a", "x"}}, "a.png"},
  };
  for (const auto& c : cases) {
    // The size comes from the second argument, so the "size":9 in the last row must not show up in
    // the result.
    auto m = storage_metadata_from_json(Json::parse(c.json), 42);
    EXPECT_EQ(m.content_type, c.content_type) << c.json;
    EXPECT_EQ(m.tags, c.tags) << c.json;
    EXPECT_EQ(m.filename, c.filename) << c.json;
    EXPECT_EQ(m.size, 42u) << c.json;
    EXPECT_EQ(m.etag, std::nullopt) << c.json;
    // 1600000000 Unix seconds fall in September 2020, so a zero or a small relative time would
    // fail here.
    EXPECT_GT(m.uploaded_at, 1600000000u) << c.json;
  }
}

// The steps share one project directory and build on each other: the first database update must
// run while the collection is still empty, and the delete needs the inserted document.
TEST(Bridge, AdapterOverABundle) {
  TempDir project;
  platform::PlatformConfig config;
  config.project_dir = project.str();
  config::PlatformSettings settings;
  settings.metrics_enabled = false;
  auto created = run(Bundle::create_with_settings(tenant::TenantContext::development(), settings, config));
  // Stops before created is dereferenced, as a failed result holds no bundle.
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  runtime_adapter::RuntimePlatformAdapter adapter(std::make_shared<const Bundle>(std::move(*created)));

  EXPECT_TRUE(adapter.get_environment_variables().empty());

  // Json() is null, not an empty object, and a list request must be an object.
  auto listed = run(adapter.kv_list("ns", Json()));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().to_string(),
            "Invalid request: Invalid list request: invalid type: null, expected struct ListRequest");
  // An unknown key is a successful call with an empty value, not an error; storage_get behaves
  // alike for "missing".
  EXPECT_EQ(run(adapter.kv_get("ns", "never")).value(), std::nullopt);
  ASSERT_TRUE(run(adapter.kv_put("ns", "list", Json::parse("[1,{\"a\":null}]"), std::nullopt)).ok());
  EXPECT_EQ(run(adapter.kv_get("ns", "list")).value(), Json::parse("[1,{\"a\":null}]"));

  // The bytes include zero and values above ASCII, so any treatment as text would show. The null
  // metadata leads to the default content type.
  ASSERT_TRUE(run(adapter.storage_put("b.bin", storage::Bytes{0, 127, 255}, Json())).ok());
  auto object = run(adapter.storage_get("b.bin"));
  ASSERT_TRUE(object.ok() && object->has_value());
  EXPECT_EQ((*object)->data, (storage::Bytes{0, 127, 255}));
  EXPECT_EQ((*object)->metadata.content_type, "application/octet-stream");
  EXPECT_EQ(run(adapter.storage_get("missing")).value(), std::nullopt);

  // An update that matches nothing must not insert, or the later counts would differ.
  EXPECT_EQ(common::json_dump(*run(adapter.db_update_one("c", Json::object(), Json{{"a", 1}}))),
            R"({"matchedCount":0,"modifiedCount":0})");
  ASSERT_TRUE(run(adapter.db_insert_one("c", Json{{"a", 0}})).ok());
  EXPECT_EQ(common::json_dump(*run(adapter.db_update_one("c", Json::object(), Json{{"a", 1}}))),
            R"({"matchedCount":1,"modifiedCount":1})");
  EXPECT_EQ(common::json_dump(*run(adapter.db_delete_one("c", Json::object()))), R"({"deletedCount":1})");
}

}  // namespace
}  // namespace platform::bridge
