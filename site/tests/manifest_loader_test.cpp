// Manifest reading and loading: a table of fixture manifests with their exact results, the loader's
// caching and retry rules, and records read in their array form.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "common/async/scheduler.hpp"
#include "site/manifest_loader.hpp"

namespace {

using site::error::ServerError;
using site::error::ServerErrorKind;
using site::error::ServerResult;
using site::manifest::Manifest;
using site::manifest::ManifestLoader;
using site::manifest::read_manifest;

// Binary mode keeps a byte order mark, broken UTF-8 and line ends as they are, so the byte index
// and line numbers in the expected messages hold. A missing file fails the expectation, but the
// function still returns, with an empty string.
std::string fixture(std::string_view name) {
  std::ifstream in(std::string(MANIFEST_FIXTURES) + "/" + std::string(name), std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A resolver over one in-memory file that counts its calls.
struct FakeFile {
  // bytes() returns a view into this string, so the view is valid while some copy of the file
  // still holds the pointer.
  std::shared_ptr<const std::string> content;
  std::string_view bytes() const { return *content; }
};
struct FakeResolver {
  FakeResolver() = default;
  explicit FakeResolver(std::string text) : content(std::move(text)) {}

  std::optional<std::string> content;  // none: the file is missing
  mutable int calls = 0;
  mutable std::string last_path;
  mutable const platform::tenant::TenantContext* last_tenant = nullptr;

  // The path is taken by value so that the coroutine frame owns it. The call is recorded before
  // the content check, so a lookup of a missing file counts too.
  common::async::Task<ServerResult<FakeFile>> resolve(std::string path,
                                                      const platform::tenant::TenantContext* tenant) const {
    ++calls;
    last_path = path;
    last_tenant = tenant;
    if (!content) co_return common::Err(ServerError::static_file_not_found(path));
    co_return FakeFile{std::make_shared<const std::string>(*content)};
  }
};

// Runs the load to its end on a scheduler that lives for this call. On success the pointer refers
// to the manifest stored in the loader, so the loader must outlive it.
ServerResult<const Manifest*> load(ManifestLoader& loader, const FakeResolver& resolver,
                                   const platform::tenant::TenantContext* tenant = nullptr) {
  common::async::SingleThreadScheduler s;
  return s.block_on(loader.load_with_resolver(resolver, tenant));
}

// Every fixture with its load result: "" for success, else the error's display text.
TEST(ManifestLoader, FixtureTableGivesExactResults) {
  // For a value of the wrong type the position is its last character. The bad `version` values fit
  // a start at column 14: `-2` ends at 15, `2.0` and `"2"` at 16, the ten digits of 4294967296
  // (2^32, one above the u32 range) at 23 and the 21 digits of 10^20 at 34. That last number is
  // too large for 64 bits and is reported as floating-point.
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"minimal.json", ""},
      {"functions_null.json", ""},
      {"full.json", ""},
      {"array_form.json", ""},
      {"whole_array.json", ""},
      {"metadata_duplicate_key.json", ""},
      {"version_3.json", "Invalid manifest: Unsupported manifest version: 3"},
      {"version_and_runtime_wrong.json", "Invalid manifest: Unsupported manifest version: 3"},
      {"runtime_case.json", "Invalid manifest: Invalid runtime: Brisendal"},
      {"version_float.json", "Invalid manifest: invalid type: floating-point number `2.0`, expected u32 at line 2 column 16"},
      {"version_string.json", "Invalid manifest: invalid type: string \"2\", expected u32 at line 2 column 16"},
      {"version_negative.json", "Invalid manifest: invalid value: integer `-2`, expected u32 at line 2 column 15"},
      {"version_too_big.json",
       "Invalid manifest: invalid value: integer `4294967296`, expected u32 at line 2 column 23"},
      {"version_huge.json",
       "Invalid manifest: invalid type: floating-point number `100000000000000000000`, expected u32 at line 2 column "
       "34"},
      {"missing_metadata.json", "Invalid manifest: missing field `metadata` at line 25 column 1"},
      {"metadata_null.json", "Invalid manifest: invalid type: null, expected an object at line 25 column 18"},
      {"features_missing_compression.json", "Invalid manifest: missing field `compression` at line 23 column 3"},
      {"features_string.json", "Invalid manifest: invalid type: string \"true\", expected a boolean at line 19 column 17"},
      {"duplicate_static.json", "Invalid manifest: duplicate field `static` at line 6 column 10"},
      {"function_route_without_path.json", "Invalid manifest: missing field `path` at line 10 column 46"},
      {"features_short_array.json",
       "Invalid manifest: invalid length 4, expected struct Features with 5 elements at line 18 column 39"},
      {"features_long_array.json",
       "Invalid manifest: invalid length 6, expected struct Features with 5 elements at line 18 column 52"},
      {"trailing_value.json", "Invalid manifest: trailing characters at line 27 column 1"},
      {"byte_order_mark.json", "Invalid manifest: expected a value at line 1 column 1"},
      {"not_utf8.json", "Invalid manifest: Invalid UTF-8: invalid sequence of 1 bytes at index 259"},
      {"routing_not_object.json",
       "Invalid manifest: invalid type: string \"x\", expected struct RoutingConfig at line 6 column 16"},
      {"deep_unknown_value.json", "Invalid manifest: nesting deeper than 128 levels at line 26 column 135"},
      {"missing_comma.json", "Invalid manifest: expected `,` or `}` after an object member at line 5 column 3"},
      {"assets_not_strings.json", "Invalid manifest: invalid type: integer `7`, expected a string at line 8 column 26"},
  };
  for (const auto& [name, expected] : rows) {
    SCOPED_TRACE(name);
    // A new loader per row is needed because a loaded manifest is kept: the first success would
    // otherwise answer the rows after it.
    ManifestLoader loader;
    FakeResolver resolver{fixture(name)};
    auto result = load(loader, resolver);
    if (expected.empty()) {
      // The text after << is evaluated when the assertion fails, so error() is not called on a
      // successful result.
      ASSERT_TRUE(result.ok()) << result.error().to_string();
      // Compares addresses: the caller gets the loader's own stored manifest, not a copy.
      EXPECT_EQ(*result, &*loader.manifest());
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind(), ServerErrorKind::InvalidManifest);
      EXPECT_EQ(result.error().to_string(), expected);
      // A rejected manifest must not be stored, or a later load would return it as if it were
      // good.
      EXPECT_FALSE(loader.manifest());
    }
  }
}

TEST(ManifestLoader, RecordsCarryTheirValues) {
  auto full = read_manifest(fixture("full.json"));
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  const Manifest& m = *full;
  EXPECT_EQ(m.entrypoint, "server.js");
  // The member has a trailing underscore because `static` is a C++ keyword; the JSON key is plain
  // `static`.
  EXPECT_EQ(m.static_, "static");
  EXPECT_EQ(m.routing.prerendered, (std::vector<std::string>{"/", "/about.html", "/docs/index.html"}));
  EXPECT_EQ(m.routing.dynamic.api, "/api/*");
  EXPECT_FALSE(m.routing.dynamic.serverRoutes);
  ASSERT_TRUE(m.routing.functions);
  ASSERT_EQ(m.routing.functions->size(), 2u);
  EXPECT_FALSE((*m.routing.functions)[0].name);
  EXPECT_FALSE((*m.routing.functions)[0].file);
  EXPECT_EQ((*m.routing.functions)[1].methods, (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ((*m.routing.functions)[1].file, "functions/plain.ts");
  EXPECT_EQ(m.routes.exclude, std::vector<std::string>{"/private/*"});
  EXPECT_EQ(m.features, (site::manifest::Features{true, true, false, true, false}));
  EXPECT_EQ(m.metadata.at("build"), common::Json::parse(R"({"id":7,"tags":["a","b"]})"));
  EXPECT_EQ(m.metadata.at("ratio"), -0.5);
  // The magnitude of INT64_MIN is one more than INT64_MAX, so a reader that parsed the digits as a
  // signed number and then negated them would overflow here.
  EXPECT_EQ(m.metadata.at("big").get<std::int64_t>(), INT64_MIN);
  ASSERT_TRUE(m.functions);
  EXPECT_TRUE(m.functions->enabled);
  // 2^64 - 1 fits neither a signed 64-bit integer nor a double exactly, so it would come out
  // changed if the count passed through either.
  EXPECT_EQ(m.functions->metadata.count, UINT64_MAX);
  EXPECT_EQ(m.functions->metadata.buildTime, "2026-01-01T00:00:00Z");
  EXPECT_EQ(m.functions->routes.at(0).name, "hello");

  // Inside free-form metadata a repeated key is accepted and the last value wins, whereas a
  // repeated record field such as `static` fails the load.
  auto dup = read_manifest(fixture("metadata_duplicate_key.json"));
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(dup->metadata.at("k"), "last");

  // Absent and null optional sections read the same.
  auto minimal = read_manifest(fixture("minimal.json"));
  auto null_functions = read_manifest(fixture("functions_null.json"));
  ASSERT_TRUE(minimal.ok() && null_functions.ok());
  EXPECT_EQ(*minimal, *null_functions);
  EXPECT_FALSE(minimal->functions);

  // A copy is deep: changing it leaves the source alone.
  Manifest copy = m;
  copy.routing.functions->at(1).methods.push_back("PUT");
  copy.metadata["build"]["id"] = 8;
  EXPECT_EQ((*m.routing.functions)[1].methods.size(), 2u);
  EXPECT_EQ(m.metadata.at("build")["id"], 7);
}

TEST(ManifestLoader, ArrayFormReadsFieldsInDeclaredOrder) {
  auto arrays = read_manifest(fixture("array_form.json"));
  ASSERT_TRUE(arrays.ok()) << arrays.error().to_string();
  // The same flags are expected from full.json, but here they are taken by position, so reordering
  // the record's fields would change what such manifests mean.
  EXPECT_EQ(arrays->features, (site::manifest::Features{true, true, false, true, false}));
  EXPECT_EQ(arrays->routes.include, std::vector<std::string>{"/app/*"});
  EXPECT_EQ(arrays->routing.dynamic.api, "/api/*");
  ASSERT_TRUE(arrays->routing.functions);
  EXPECT_EQ(arrays->routing.functions->at(0).name, "fn");

  auto whole = read_manifest(fixture("whole_array.json"));
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  EXPECT_EQ(whole->env.prefix, "P_");
  EXPECT_EQ(whole->version, 2u);
}

// Problems found in small texts, with the reader's position.
TEST(ManifestReader, SmallTextsReportProblemAndPosition) {
  // Columns count from 1, with 0 for a position before a line's first character. In `{"version":
  // 01}` the number ends after the 0 at column 13, so the 1 at column 14 stands where a comma or
  // brace was expected. In the deep row the first `[` is at column 20 with two objects already
  // open, so 126 brackets reach level 128 and the next, at 20 + 126 = 146, is refused.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "unexpected end of input at line 1 column 0"},
      {"   \n ", "unexpected end of input at line 2 column 1"},
      {"7", "invalid type: integer `7`, expected struct Manifest at line 1 column 1"},
      {"{\"version\": 1e2}", "invalid type: floating-point number `1e2`, expected u32 at line 1 column 15"},
      {"{\"version\": 01}", "expected `,` or `}` after an object member at line 1 column 14"},
      {"{\"version\": 2,}", "expected a string as object key at line 1 column 15"},
      {"{\"version\" 2}", "expected `:` after an object key at line 1 column 12"},
      {"{\"x\": \"a\\qb\"}", "invalid escape in a string at line 1 column 10"},
      {"{\"x\": \"\\ud800\"}", "unpaired surrogate in a \\u escape at line 1 column 13"},
      {"{\"x\": \"a\nb\"}", "control character in a string at line 2 column 0"},
      {"{\"x\": tru}", "invalid literal at line 1 column 10"},
      {"{\"x\": [1,]}", "expected a value at line 1 column 10"},
      {"{\"x\": -}", "invalid number at line 1 column 8"},
      {"[]", "invalid length 0, expected struct Manifest with 10 elements at line 1 column 2"},
      {"{\"env\": []}", "invalid length 0, expected struct EnvConfig with 1 element at line 1 column 10"},
      {"{\"env\": [\"a\", 1]}", "invalid length 2, expected struct EnvConfig with 1 element at line 1 column 16"},
      {"{\"metadata\": {\"a\": 1e999}}", "number out of range at line 1 column 24"},
      {"{\"metadata\": {\"a\": [1, 2}}", "expected `,` or `]` after an array element at line 1 column 25"},
      // Free-form values nest no deeper than records do.
      {"{\"metadata\": {\"a\": " + std::string(100000, '['), "nesting deeper than 128 levels at line 1 column 146"},
      {"{\"metadata\": {\"a\": \"" + std::string(100000, 'x'), "unexpected end of input in a string at line 1 column 100020"},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    // read_manifest is called directly, so the messages lack the "Invalid manifest: " beginning
    // that the loader's errors carry.
    auto r = read_manifest(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), expected);
  }
}

TEST(ManifestLoader, ResolverErrorPassesUnchangedAndFailedLoadsRetry) {
  ManifestLoader loader;
  FakeResolver missing;
  auto tenant = platform::tenant::TenantContext::development();
  auto r = load(loader, missing, &tenant);
  ASSERT_FALSE(r.ok());
  // There is no "Invalid manifest: " in front: a resolver error is handed on as it is, not turned
  // into a manifest error.
  EXPECT_EQ(r.error().to_string(), "Static file not found: manifest.json");
  EXPECT_EQ(missing.last_path, "manifest.json");
  EXPECT_EQ(missing.last_tenant, &tenant);

  // This text can be read but fails the version check. Nothing may be stored for it, so the next
  // load has to ask its resolver again.
  FakeResolver bad{fixture("version_3.json")};
  EXPECT_FALSE(load(loader, bad).ok());
  FakeResolver good{fixture("minimal.json")};
  auto first = load(loader, good);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(good.calls, 1);

  // Loaded: later loads return the stored manifest without asking any resolver.
  FakeResolver other{fixture("full.json")};
  auto second = load(loader, other);
  ASSERT_TRUE(second.ok());
  // Both sides are pointers, so this checks that the same stored object came back, not just an
  // equal one.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(other.calls, 0);
  EXPECT_FALSE((*second)->functions);
}

TEST(ManifestLoader, ValidationChecksVersionBeforeRuntime) {
  Manifest m;
  m.version = 2;
  m.runtime = "brisendal";
  EXPECT_TRUE(ManifestLoader::validate_manifest(m).ok());
  // A leading space is enough to fail, because the runtime is compared without trimming. The
  // message shows two spaces, one of its own and one from the value.
  m.runtime = " brisendal";
  EXPECT_EQ(ManifestLoader::validate_manifest(m).error().to_string(), "Invalid manifest: Invalid runtime:  brisendal");
  // The runtime is still wrong at this point, so getting the version message shows which check
  // comes first.
  m.version = 0;
  EXPECT_EQ(ManifestLoader::validate_manifest(m).error().to_string(),
            "Invalid manifest: Unsupported manifest version: 0");
}

}  // namespace
