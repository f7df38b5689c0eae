// The platform services wrapper over a real platform service bundle on a temporary project
// directory (SQLite file and local storage directory): every interface operation, tenant
// isolation between wrappers sharing one bundle, and error messages passed through unchanged.
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tests/storage_test_util.hpp"
#include "site/platform_wrapper.hpp"

namespace site::platform_wrapper {
namespace {

using common::Json;
using platform::storage::testing::run;
using platform::storage::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The id that dev_ is built with. Calls pass it too, but the isolation test shows that the
// wrapper's own id, not the argument, picks the data.
constexpr const char* kDevTenant = "dev-tenant-001";

ps::Bytes bytes_of(std::string_view s) { return ps::Bytes(s.begin(), s.end()); }

// Upload chunks given in advance; an item with `error` set is an error item.
class ListedChunks final : public ps::ChunkStream {
 public:
  // An item written as {"ab"} is data because `error` defaults to none; {"", "text"} is an error
  // item, whose data is ignored.
  struct Item {
    std::string data;
    std::optional<std::string> error = std::nullopt;
  };
  explicit ListedChunks(std::deque<Item> items) : items_(std::move(items)) {}
  // Gives one item per call, with three outcomes: none for the end of the stream, a result holding
  // bytes, or a result holding an error. Once the items are used up, further calls keep returning
  // none.
  common::async::Task<std::optional<ps::PsResult<ps::Bytes>>> next() override {
    if (items_.empty()) co_return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.error) {
      // The error travels inside an engaged optional. An empty one would mean a normal end, and a
      // broken upload would look complete.
      ps::PsResult<ps::Bytes> failed = common::Err(common::ErrorValue(*item.error));
      co_return std::optional<ps::PsResult<ps::Bytes>>(std::move(failed));
    }
    ps::PsResult<ps::Bytes> chunk = bytes_of(item.data);
    co_return std::optional<ps::PsResult<ps::Bytes>>(std::move(chunk));
  }

 private:
  std::deque<Item> items_;
};

ps::ChunkStreamPtr chunks(std::deque<ListedChunks::Item> items) {
  return std::make_unique<ListedChunks>(std::move(items));
}

// Builds a bundle on the given directory, which has to stay in place as long as the bundle uses
// it. Without `env` the configuration carries no map of variables at all, rather than an empty
// one. Several wrappers may share the returned pointer.
Bundle::Ptr make_bundle(const TempDir& project,
                        std::optional<std::map<std::string, std::string>> env = std::nullopt) {
  platform::platform::PlatformConfig config;
  config.environment = "development";
  config.project_dir = project.str();
  config.environment_variables = std::move(env);
  platform::config::PlatformSettings settings;
  settings.metrics_enabled = false;
  auto bundle = run(Bundle::create_with_settings(platform::tenant::TenantContext::development(), settings,
                                                 std::move(config)));
  EXPECT_TRUE(bundle.ok()) << bundle.error().to_string();
  return std::make_shared<const Bundle>(std::move(*bundle));
}

class Wrapper : public ::testing::Test {
 protected:
  // Declared first, so it is built before the bundle that uses it and destroyed after the wrapper
  // and the bundle. GoogleTest makes a new fixture object for each test, so one test does not see
  // data written by another.
  TempDir project_;
  Bundle::Ptr bundle_ = make_bundle(project_, std::map<std::string, std::string>{{"API_URL", "https://x"}});
  PlatformServicesWrapper dev_{bundle_, kDevTenant};
};

TEST_F(Wrapper, KeyValueOperations) {
  ASSERT_TRUE(run(dev_.kv_put(kDevTenant, "settings", "theme", Json{{"dark", true}}, std::nullopt)).ok());
  ASSERT_TRUE(run(dev_.kv_put(kDevTenant, "settings", "count", Json(5), std::nullopt)).ok());
  // A lifetime of 0 has already run out when the value is read below, while nullopt stores an
  // entry without a lifetime.
  ASSERT_TRUE(run(dev_.kv_put(kDevTenant, "settings", "gone", Json("x"), 0)).ok());

  auto theme = run(dev_.kv_get(kDevTenant, "settings", "theme"));
  ASSERT_TRUE(theme.ok());
  EXPECT_EQ(*theme, Json({{"dark", true}}));
  auto count = run(dev_.kv_get(kDevTenant, "settings", "count"));
  ASSERT_TRUE(count.ok() && count->has_value());
  // The integer 5 written above reads back as the floating-point 5.0, so callers cannot rely on
  // the JSON number type being kept.
  EXPECT_TRUE((*count)->is_number_float());
  EXPECT_EQ((*count)->get<double>(), 5.0);
  // Never written, and past its lifetime: none, not an error.
  EXPECT_EQ(run(dev_.kv_get(kDevTenant, "settings", "never")).value(), std::nullopt);
  EXPECT_EQ(run(dev_.kv_get(kDevTenant, "settings", "gone")).value(), std::nullopt);

  // Of the names written, `theme` is the one that begins with "t", so the page holds one entry,
  // and its name comes back without the namespace.
  auto page = run(dev_.kv_list(kDevTenant, "settings", Json{{"prefix", "t"}}));
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ((*page)["result"], Json::parse(R"([{"name":"theme"}])"));
  EXPECT_EQ((*page)["success"], true);
  EXPECT_EQ((*page)["result_info"]["count"], 1);

  ASSERT_TRUE(run(dev_.kv_delete(kDevTenant, "settings", "theme")).ok());
  EXPECT_EQ(run(dev_.kv_get(kDevTenant, "settings", "theme")).value(), std::nullopt);
  EXPECT_TRUE(run(dev_.kv_delete(kDevTenant, "settings", "theme")).ok());  // absent: still success
}

TEST_F(Wrapper, DocumentOperationsReportRealCounts) {
  // No _id is given, so one is made. The test pins its length at 21 characters and later finds the
  // document by it.
  auto id = run(dev_.db_insert_one(kDevTenant, "notes", Json{{"title", "first"}, {"n", 1}}));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->size(), 21u);
  ASSERT_TRUE(run(dev_.db_insert_one(kDevTenant, "notes", Json{{"title", "second"}, {"n", 2}})).ok());

  auto found = run(dev_.db_find(kDevTenant, "notes", Json{{"n", {{"$gte", 1}}}}, Json{{"limit", 1}, {"sort", 1}}));
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_FALSE((*found)[0].contains("_tenant_id"));

  auto one = run(dev_.db_find_one(kDevTenant, "notes", Json{{"_id", *id}}));
  ASSERT_TRUE(one.ok() && one->has_value());
  EXPECT_EQ((**one)["title"], "first");
  EXPECT_EQ(run(dev_.db_find_one(kDevTenant, "notes", Json{{"title", "none"}})).value(), std::nullopt);

  struct Case {
    const char* what;
    Json filter;
    const char* expected;
  };
  const Case updates[] = {
      {"a match", Json{{"title", "first"}}, R"({"matchedCount":1,"modifiedCount":1})"},
      {"no match", Json{{"title", "none"}}, R"({"matchedCount":0,"modifiedCount":0})"},
  };
  for (const auto& c : updates) {
    auto r = run(dev_.db_update_one(kDevTenant, "notes", c.filter, Json{{"$set", {{"done", true}}}}));
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    // The counts are compared as serialized text, so the key names, their order and the absence of
    // further keys are checked as well.
    EXPECT_EQ(common::json_dump(*r), c.expected) << c.what;
  }
  EXPECT_EQ((*run(dev_.db_find_one(kDevTenant, "notes", Json{{"_id", *id}})).value())["done"], true);

  // The order matters: the first row removes the document, and the second repeats the filter to
  // show that matching nothing still succeeds, with a count of 0.
  const Case deletes[] = {
      {"a match", Json{{"title", "second"}}, R"({"deletedCount":1})"},
      {"nothing left to match", Json{{"title", "second"}}, R"({"deletedCount":0})"},
  };
  for (const auto& c : deletes) {
    auto r = run(dev_.db_delete_one(kDevTenant, "notes", c.filter));
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(common::json_dump(*r), c.expected) << c.what;
  }
}

TEST_F(Wrapper, StorageOperations) {
  // Includes a zero byte and a byte above 127, which could be lost or altered if the data were
  // handled as text.
  const ps::Bytes data = {0, 127, 255};
  // The caller's keys and the returned keys differ: `contentType` is read back below as
  // `content_type`. The numeric tag `b` is dropped, so `tags` comes back as just {"a":"x"}.
  Json metadata = {{"contentType", "text/plain"}, {"filename", "a.bin"}, {"tags", {{"a", "x"}, {"b", 1}}}};
  ASSERT_TRUE(run(dev_.storage_put(kDevTenant, "docs/a.bin", data, metadata)).ok());
  ASSERT_TRUE(run(dev_.storage_put(kDevTenant, "docs/empty", {}, Json())).ok());

  auto got = run(dev_.storage_get(kDevTenant, "docs/a.bin"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, std::optional<ps::Bytes>(data));
  // An empty object is a present value with no bytes and must stay distinct from a missing one,
  // which gives none.
  EXPECT_EQ(run(dev_.storage_get(kDevTenant, "docs/empty")).value(), std::optional<ps::Bytes>(ps::Bytes{}));
  EXPECT_EQ(run(dev_.storage_get(kDevTenant, "docs/missing")).value(), std::nullopt);

  auto meta = run(dev_.storage_get_metadata(kDevTenant, "docs/a.bin"));
  ASSERT_TRUE(meta.ok() && meta->has_value());
  EXPECT_EQ((**meta)["content_type"], "text/plain");
  EXPECT_EQ((**meta)["size"], 3);
  EXPECT_EQ((**meta)["tags"], Json({{"a", "x"}}));
  EXPECT_EQ((**meta)["filename"], "a.bin");
  EXPECT_EQ((**meta)["etag"], "ebc87031f4a6e78795e5218a7f5415a5");  // MD5 of 00 7f ff
  EXPECT_EQ(run(dev_.storage_get_metadata(kDevTenant, "docs/missing")).value(), std::nullopt);

  auto listed = run(dev_.storage_list(kDevTenant, "docs/", 100));
  ASSERT_TRUE(listed.ok());
  ASSERT_TRUE(listed->is_array());
  std::set<std::string> keys;
  for (const auto& e : *listed) keys.insert(e["key"].get<std::string>());
  EXPECT_EQ(keys, (std::set<std::string>{"docs/a.bin", "docs/empty"}));

  // The key holds no object yet. An upload link does not need one, whereas a download link to a
  // missing object is an error, as the error table below shows.
  auto upload = run(dev_.storage_generate_upload_url(kDevTenant, "docs/up.png", "image/png", 1000));
  ASSERT_TRUE(upload.ok()) << upload.error().message();
  EXPECT_EQ((*upload)["method"], "PUT");
  EXPECT_THAT((*upload)["url"].get<std::string>(), StartsWith("/api/storage/upload/"));
  EXPECT_EQ((*upload)["expires_in"], 900);

  struct Lifetime {
    std::optional<std::uint64_t> given;
    std::uint64_t expected;
  };
  // Without a given lifetime the link gets 3600; a given 60 is used as it is.
  for (const Lifetime& l : {Lifetime{std::nullopt, 3600}, Lifetime{60, 60}}) {
    auto link = run(dev_.storage_generate_download_url(kDevTenant, "docs/a.bin", l.given));
    ASSERT_TRUE(link.ok()) << link.error().message();
    EXPECT_EQ((*link)["method"], "GET");
    EXPECT_EQ((*link)["expires_in"], l.expected);
  }

  ASSERT_TRUE(run(dev_.storage_delete(kDevTenant, "docs/a.bin")).ok());
  EXPECT_EQ(run(dev_.storage_get(kDevTenant, "docs/a.bin")).value(), std::nullopt);
}

TEST_F(Wrapper, StreamedUploadBuildsMetadataAndStoresTheChunks) {
  // The last three members are what reading the metadata back should give, after defaults are
  // applied and unusable entries dropped. A null filename means that none was given.
  struct Case {
    const char* what;
    Json metadata;
    const char* content_type;
    Json tags;
    Json filename;
  };
  const Case cases[] = {
      {"null metadata", Json(), "application/octet-stream", Json::object(), Json()},
      {"content type of the wrong type", Json{{"contentType", 5}}, "application/octet-stream", Json::object(), Json()},
      {"only string tags", Json{{"tags", {{"a", "x"}, {"b", 1}}}}, "application/octet-stream", Json{{"a", "x"}},
       Json()},
      {"content type and file name", Json{{"contentType", "text/csv"}, {"filename", "r.csv"}}, "text/csv",
       Json::object(), Json("r.csv")},
  };
  for (const auto& c : cases) {
    // The same key is written on each pass, so a row also checks that nothing is left from the one
    // before: the tag stored by the third row must be gone in the fourth. The three chunks join to
    // "abcde", hence the size of 5.
    auto r = run(dev_.storage_put_stream(kDevTenant, "up/s", chunks({{"ab"}, {"cd"}, {"e"}}), c.metadata));
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    EXPECT_EQ(run(dev_.storage_get(kDevTenant, "up/s")).value(), std::optional<ps::Bytes>(bytes_of("abcde")))
        << c.what;
    auto meta = run(dev_.storage_get_metadata(kDevTenant, "up/s")).value();
    ASSERT_TRUE(meta.has_value()) << c.what;
    EXPECT_EQ((*meta)["content_type"], c.content_type) << c.what;
    EXPECT_EQ((*meta)["size"], 5) << c.what;
    EXPECT_EQ((*meta)["tags"], c.tags) << c.what;
    EXPECT_EQ((*meta)["filename"], c.filename) << c.what;
  }

  // A stream that ends at once stores an empty object.
  ASSERT_TRUE(run(dev_.storage_put_stream(kDevTenant, "up/empty", chunks({}), Json())).ok());
  EXPECT_EQ(run(dev_.storage_get(kDevTenant, "up/empty")).value(), std::optional<ps::Bytes>(ps::Bytes{}));
}

TEST_F(Wrapper, EnvironmentIsAnIndependentCopy) {
  auto env = dev_.get_environment_variables(kDevTenant);
  EXPECT_EQ(env, (ps::EnvMap{{"API_URL", "https://x"}}));
  // Changing the returned map must not reach the bundle, which later calls and other wrappers read
  // from.
  env["API_URL"] = "changed";
  EXPECT_EQ(dev_.get_environment_variables(kDevTenant).at("API_URL"), "https://x");

  TempDir other;
  PlatformServicesWrapper bare(make_bundle(other), kDevTenant);
  EXPECT_TRUE(bare.get_environment_variables(kDevTenant).empty());
}

TEST_F(Wrapper, TenantsSharingOneBundleNeverSeeEachOthersData) {
  PlatformServicesWrapper other(bundle_, "tenant-b");

  ASSERT_TRUE(run(dev_.kv_put(kDevTenant, "ns", "k", Json("dev value"), std::nullopt)).ok());
  ASSERT_TRUE(run(dev_.db_insert_one(kDevTenant, "notes", Json{{"_id", "n1"}, {"owner", "dev"}})).ok());
  ASSERT_TRUE(run(dev_.storage_put(kDevTenant, "shared/name.txt", bytes_of("dev bytes"), Json())).ok());

  // The other tenant sees none of it, whatever tenant id its calls carry.
  for (const char* arg : {"tenant-b", kDevTenant}) {
    EXPECT_EQ(run(other.kv_get(arg, "ns", "k")).value(), std::nullopt) << arg;
    EXPECT_EQ(run(other.db_find_one(arg, "notes", Json::object())).value(), std::nullopt) << arg;
    EXPECT_EQ(run(other.storage_get(arg, "shared/name.txt")).value(), std::nullopt) << arg;
    EXPECT_EQ(run(other.storage_get_metadata(arg, "shared/name.txt")).value(), std::nullopt) << arg;
    EXPECT_EQ(run(other.storage_list(arg, "", 100)).value(), Json::array()) << arg;
    auto page = run(other.kv_list(arg, "ns", Json::object())).value();
    EXPECT_EQ(page["result"], Json::array()) << arg;
  }

  // The same names written by the other tenant stay its own.
  ASSERT_TRUE(run(other.kv_put("tenant-b", "ns", "k", Json("b value"), std::nullopt)).ok());
  // The same _id as dev's document is accepted, so ids need to be unique within a tenant, not
  // across the bundle.
  ASSERT_TRUE(run(other.db_insert_one("tenant-b", "notes", Json{{"_id", "n1"}, {"owner", "b"}})).ok());
  ASSERT_TRUE(run(other.storage_put_stream("tenant-b", "shared/name.txt", chunks({{"b bytes"}}), Json())).ok());
  // An empty filter matches any document. Were the tenant not part of the match, this could delete
  // dev's n1, which is read back below.
  ASSERT_TRUE(run(other.db_delete_one("tenant-b", "notes", Json::object())).ok());

  // dev_ is called with the other tenant's id and must still return its own value.
  EXPECT_EQ(run(dev_.kv_get("tenant-b", "ns", "k")).value(), Json("dev value"));
  EXPECT_EQ((*run(dev_.db_find_one("tenant-b", "notes", Json{{"_id", "n1"}})).value())["owner"], "dev");
  EXPECT_EQ(run(dev_.storage_get("tenant-b", "shared/name.txt")).value(),
            std::optional<ps::Bytes>(bytes_of("dev bytes")));
  EXPECT_EQ(run(other.kv_get("tenant-b", "ns", "k")).value(), Json("b value"));
  EXPECT_EQ(run(other.storage_get("tenant-b", "shared/name.txt")).value(),
            std::optional<ps::Bytes>(bytes_of("b bytes")));

  // Each tenant's objects live under its own storage prefix.
  const auto storage_dir = project_.path() / ".brisendal" / "storage" / "tenants";
  EXPECT_TRUE(std::filesystem::exists(storage_dir / "dev-tenant-001/uploads/development/shared/name.txt"));
  EXPECT_TRUE(std::filesystem::exists(storage_dir / "tenant-b/uploads/development/shared/name.txt"));
}

TEST_F(Wrapper, AnotherTenantsViewIsMadeOnceUnderConcurrentFirstUse) {
  // No earlier call here uses tenant-c, so the threads below race to be the first to need its
  // view.
  PlatformServicesWrapper other(bundle_, "tenant-c");
  std::vector<std::thread> threads;
  // There is one slot per thread, created before the threads start, so no lock is needed: a thread
  // writes its own slot, and the slots are read after the joins.
  std::vector<std::string> errors(4);
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads because they are joined below.
    threads.emplace_back([&, i] {
      common::async::SingleThreadScheduler scheduler;
      auto r = platform::storage::testing::run_on(
          scheduler, other.kv_put("tenant-c", "ns", "k" + std::to_string(i), Json(i), std::nullopt));
      if (!r.ok()) errors[i] = r.error().message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors, std::vector<std::string>(4));
  auto page = run(other.kv_list("tenant-c", "ns", Json::object()));
  ASSERT_TRUE(page.ok());
  std::set<std::string> names;
  for (const auto& k : (*page)["result"]) names.insert(k["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"k0", "k1", "k2", "k3"}));
  EXPECT_EQ(run(dev_.kv_list(kDevTenant, "ns", Json::object())).value()["result"], Json::array());
}

TEST_F(Wrapper, ErrorMessagesPassThroughUnchanged) {
  using Op = std::function<common::ErrorValue(PlatformServicesWrapper&)>;
  // Accepts a result with any value type. On an unexpected success it records a failure and
  // returns a placeholder error, since a successful result has no error to read.
  auto error_of = [](auto result) {
    EXPECT_FALSE(result.ok());
    return result.ok() ? common::ErrorValue("(succeeded)") : std::move(result).error();
  };
  struct Case {
    const char* what;
    Op op;
    std::string message;  // the whole message, or its beginning when `prefix_only`
    bool prefix_only = false;
  };
  // The upload size 104857601 is one above the limit of 100 * 1024 * 1024 = 104857600. Deleting or
  // linking to a missing object is an error, although storage_get gives none for one. A refused
  // key such as ../escape is an error even when reading, so it cannot be mistaken for an absent
  // object.
  const Case cases[] = {
      {"key of 600 bytes",
       [&](auto& w) { return error_of(run(w.kv_put(kDevTenant, "ns", std::string(600, 'k'), Json(1), std::nullopt))); },
       "Invalid key format: key too long: 600 chars"},
      {"empty namespace", [&](auto& w) { return error_of(run(w.kv_get(kDevTenant, "", "k"))); },
       "Invalid key format: namespace cannot be empty"},
      {"list options that are not an object",
       [&](auto& w) { return error_of(run(w.kv_list(kDevTenant, "ns", Json()))); },
       "Invalid request: Invalid list request: invalid type: null, expected struct ListRequest"},
      {"bad collection name", [&](auto& w) { return error_of(run(w.db_insert_one(kDevTenant, "no such!", Json::object()))); },
       "Invalid key format: invalid collection name format: no such!"},
      {"deleting a missing object", [&](auto& w) { return error_of(run(w.storage_delete(kDevTenant, "nope.txt"))); },
       "Storage error: File not found: nope.txt"},
      {"link to a missing object",
       [&](auto& w) { return error_of(run(w.storage_generate_download_url(kDevTenant, "nope.txt", std::nullopt))); },
       "Storage error: File not found: nope.txt"},
      {"upload link above the size limit",
       [&](auto& w) { return error_of(run(w.storage_generate_upload_url(kDevTenant, "a", "text/plain", 104857601))); },
       "Storage error: File size 104857601 exceeds maximum 104857600"},
      {"reading a refused key", [&](auto& w) { return error_of(run(w.storage_get(kDevTenant, "../escape"))); },
       "Invalid key format: ../escape"},
      {"metadata of a refused key", [&](auto& w) { return error_of(run(w.storage_get_metadata(kDevTenant, "/abs"))); },
       "Invalid key format: /abs"},
      {"error item in an upload",
       [&](auto& w) {
         return error_of(run(w.storage_put_stream(kDevTenant, "s", chunks({{"a"}, {"", "client went away"}}), Json())));
       },
       "Storage error: client went away"},
  };
  for (const auto& c : cases) {
    common::ErrorValue e = c.op(dev_);
    if (c.prefix_only) {
      EXPECT_THAT(e.message(), StartsWith(c.message)) << c.what;
    } else {
      EXPECT_EQ(e.message(), c.message) << c.what;
    }
  }

  // A tenant id that cannot name a storage prefix fails every operation; nothing is written.
  PlatformServicesWrapper bad(bundle_, "../evil");
  // The message names the id given to the constructor, not the "x" passed to the call. Building
  // the wrapper does not fail; the id is refused when an operation runs.
  EXPECT_EQ(error_of(run(bad.kv_put("x", "ns", "k", Json(1), std::nullopt))).message(),
            "Invalid request: Invalid tenant id: ../evil");
  EXPECT_EQ(error_of(run(bad.storage_get("x", "k"))).message(), "Invalid request: Invalid tenant id: ../evil");
  // With this id, the path tenants/../evil would resolve to storage/evil, which is why that place
  // is the one checked.
  EXPECT_FALSE(std::filesystem::exists(project_.path() / ".brisendal" / "storage" / "evil"));
}

TEST_F(Wrapper, UnreadableObjectIsAnErrorNotAbsent) {
  ASSERT_TRUE(run(dev_.storage_put(kDevTenant, "docs/a.txt", bytes_of("hello"), Json())).ok());
  // Damage every metadata sidecar.
  for (const auto& e : std::filesystem::directory_iterator(project_.path() / ".brisendal/storage/.metadata")) {
    // A lone "{" is unfinished JSON. The temporary stream closes at the end of the statement, so
    // the damage is written before the reads below. The object's own bytes are not touched here.
    std::ofstream(e.path(), std::ios::trunc) << "{";
  }
  // Reading the bytes depends on the metadata too. Returning none here would make a damaged object
  // look as if it had never been stored.
  auto got = run(dev_.storage_get(kDevTenant, "docs/a.txt"));
  ASSERT_FALSE(got.ok());
  // Comparing just the beginning leaves the parser's own wording free to change.
  EXPECT_THAT(got.error().message(), StartsWith("Storage error: Failed to parse metadata: "));
  auto meta = run(dev_.storage_get_metadata(kDevTenant, "docs/a.txt"));
  ASSERT_FALSE(meta.ok());
  EXPECT_THAT(meta.error().message(), StartsWith("Storage error: Failed to parse metadata: "));
}

}  // namespace
}  // namespace site::platform_wrapper
