/*
 * Checks the translation of JSON document filters into SQL conditions, first as text and then by
 * running them. The text tests compare the WHERE clause and its bound parameters, and confirm that
 * malformed filters come back as InvalidRequest. Identifier cleaning and pattern conversion are
 * checked on their own. The last test stores documents for two tenants in a temporary database,
 * compares the names each filter finds for one tenant, and ends with deletes that must be refused.
 */
#include "platform/database/unified.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/database/tenant_scoped.hpp"
#include "platform/tests/test_support.hpp"

namespace platform::database::unified {
namespace {

using common::Json;
using platform::testing::run_task;
using platform::testing::TempDir;

// Renders a parameter with its type visible, so the integer 1 gives "i1" and the text 1 gives
// "'1'". A plain rendering would hide a value bound with the wrong type.
std::string show(const SqlParam& p) {
  if (const auto* s = std::get_if<std::string>(&p)) return "'" + *s + "'";
  if (const auto* i = std::get_if<std::int64_t>(&p)) return "i" + std::to_string(*i);
  return fmt::format("d{}", std::get<double>(p));
}

TEST(FilterTranslation, TextAndTypedParameters) {
  // The JSON path is itself a bound parameter, so each use of E puts a path ahead of its operand.
  // A range on age therefore lists '$.age' twice: once before i18 and once before d65.5.
  const std::string E = "json_extract(document, ?)";
  struct Case {
    std::string filter;
    std::string where;
    std::vector<std::string> params;
  };
  // Some rows are easy to misjudge. A boolean binds as 1 or 0 for equality and inside $in, but as
  // the text 'true' under $gt. A null inside $in binds as the text 'null', not as SQL NULL. A
  // _tenant_id condition is dropped, and an $or branch left with nothing becomes the constant 1.
  const std::vector<Case> cases = {
      {"{}", "", {}},
      {"[1,2]", "", {}},
      {"{\"name\":\"Ann\",\"age\":{\"$gte\":18,\"$lt\":65.5}}",
       E + " = ? AND " + E + " >= ? AND " + E + " < ?",
       {"'$.name'", "'Ann'", "'$.age'", "i18", "'$.age'", "d65.5"}},
      {"{\"tags\":[\"a\",\"b\"]}", E + " = json(?)", {"'$.tags'", "'[\"a\",\"b\"]'"}},
      {"{\"profile\":{\"city\":\"Oslo\"}}", E + " = json(?)", {"'$.profile'", "'{\"city\":\"Oslo\"}'"}},
      {"{\"profile.city\":\"Oslo\"}", E + " = ?", {"'$.profile.city'", "'Oslo'"}},
      {"{\"flag\":true}", E + " = ?", {"'$.flag'", "i1"}},
      {"{\"flag\":{\"$gt\":true}}", E + " > ?", {"'$.flag'", "'true'"}},
      {"{\"year\":{\"$gt\":\"2024\"}}", E + " > ?", {"'$.year'", "'2024'"}},
      {"{\"x\":null}", E + " IS NULL", {"'$.x'"}},
      {"{\"x\":{\"$ne\":null}}", E + " IS NOT NULL", {"'$.x'"}},
      {"{\"x\":{\"$ne\":5}}", E + " != ?", {"'$.x'", "i5"}},
      {"{\"x\":{\"$in\":[1,\"a\",null,false]}}", E + " IN (?, ?, ?, ?)", {"'$.x'", "i1", "'a'", "'null'", "i0"}},
      {"{\"x\":{\"$nin\":[]}}", E + " NOT IN ()", {"'$.x'"}},
      {"{\"x\":{\"$exists\":false}}", E + " IS NULL", {"'$.x'"}},
      {"{\"n\":{\"$size\":2}}",
       "CASE WHEN json_type(document, ?) = 'array' THEN json_array_length(document, ?) END = ?",
       {"'$.n'", "'$.n'", "i2"}},
      {"{\"s\":{\"$regex\":\"a.b.*\",\"$options\":\"i\"}}", E + " LIKE ?", {"'$.s'", "'a_b%'"}},
      {"{\"$or\":[{\"a\":1},{\"b\":2}]}", "((" + E + " = ?) OR (" + E + " = ?))", {"'$.a'", "i1", "'$.b'", "i2"}},
      {"{\"$and\":[{\"a\":1},{\"b\":2}]}", "(" + E + " = ?) AND (" + E + " = ?)", {"'$.a'", "i1", "'$.b'", "i2"}},
      {"{\"_tenant_id\":\"other\"}", "", {}},
      {"{\"$or\":[{\"_tenant_id\":\"other\"}]}", "((1))", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto t = translate_query_to_sql(Json::parse(c.filter));
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    EXPECT_EQ(t->where, c.where);
    std::vector<std::string> got;
    // Parameters are compared in order, since each one fills the question mark at the same
    // position in the clause.
    for (const auto& p : t->params) got.push_back(show(p));
    EXPECT_EQ(got, c.params);
  }
}

TEST(FilterTranslation, RefusesUnknownOperatorsAndWrongOperands) {
  // Near misses matter here: "$gte " has a trailing space, 2.0 is not accepted as an integer size,
  // $options needs a $regex beside it, and a plain key can't sit among operators. The last row
  // shows that an error inside an $or branch fails the whole filter.
  const std::vector<std::string> bad = {
      "{\"age\":{\"$gte \":1}}",      "{\"age\":{\"$foo\":1}}",          "{\"$nor\":[{\"a\":1}]}",
      "{\"$or\":\"x\"}",              "{\"$and\":{\"a\":1}}",            "{\"$or\":[1]}",
      "{\"x\":{\"$in\":5}}",          "{\"x\":{\"$exists\":1}}",         "{\"x\":{\"$size\":2.0}}",
      "{\"x\":{\"$size\":\"2\"}}",    "{\"x\":{\"$regex\":5}}",          "{\"x\":{\"$options\":\"i\"}}",
      "{\"x\":{\"$regex\":\"a\",\"$options\":1}}", "{\"x\":{\"$gt\":1,\"plain\":2}}",
      "{\"$or\":[{\"a\":{\"$bad\":1}}]}",
  };
  for (const std::string& f : bad) {
    SCOPED_TRACE(f);
    auto t = translate_query_to_sql(Json::parse(f));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().kind(), error::PlatformErrorKind::InvalidRequest);
  }
}

TEST(FilterTranslation, SanitizeIdentifierAndPatterns) {
  EXPECT_EQ(sanitize_identifier("dev-tenant-001"), "devtenant001");
  // Letters outside ASCII and the underscore survive; only the hyphen goes.
  EXPECT_EQ(sanitize_identifier("caf\xc3\xa9-\xce\xb1\xce\xb2_x"), "caf\xc3\xa9\xce\xb1\xce\xb2_x");
  // The result is cut to 32 characters.
  EXPECT_EQ(sanitize_identifier(std::string(40, 'a')), std::string(32, 'a'));
  EXPECT_EQ(sanitize_identifier("a\"; DROP TABLE x; --]"), "aDROPTABLEx");
  // The byte 0xff never occurs in valid UTF-8 and is dropped. The literal is split because "a" and
  // "b" would otherwise be read as further hex digits of the escape.
  EXPECT_EQ(sanitize_identifier("\xff" "ab"), "ab");
  EXPECT_EQ(regex_to_like(".*"), "%");
  EXPECT_EQ(regex_to_like("a.b"), "a_b");
  // The pair ".*" turns into "%" as a unit and a lone "." into "_", while the anchors stay as
  // literal characters. Replacing single dots first would leave "_*" instead.
  EXPECT_EQ(regex_to_like("^a.*.$"), "^a%_$");
}

// Each translated filter executed on a six-document fixture.
TEST(FilterTranslation, ExecutesOnFixture) {
  // Declared before db so that it is destroyed after it.
  TempDir dir;
  auto db = run_task(local::LocalDatabase::new_with_settings(dir.file("docs.db"), config::PlatformSettings{}));
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  TenantScopedDatabase scoped(*db, "t1", std::nullopt);
  // The documents differ in value type on purpose: age is an integer, a fraction, a string or
  // absent, and x is null, the string "null", a number, another string or absent.
  const std::vector<std::string> docs = {
      R"({"name":"ann","age":30,"flag":true,"tags":["a","b"],"profile":{"city":"Oslo"},"x":null})",
      R"({"name":"bob","age":17,"flag":false,"tags":["b"],"profile":{"city":"Bergen"},"x":"null"})",
      R"({"name":"cy","age":65.5,"tags":[],"profile":{"city":"Oslo","zip":1}})",
      R"({"name":"dee","age":"40","flag":true,"tags":["a","b","c"],"x":1})",
      R"({"name":"eve","age":1,"x":"a"})",
      R"({"name":"fay","tags":["a","b"],"year":"2025"})",
  };
  for (const auto& d : docs) ASSERT_TRUE(run_task(scoped.insert_one("people", Json::parse(d))).ok());
  // Another tenant's documents never match.
  TenantScopedDatabase other(*db, "t2", std::nullopt);
  // Shares age 30 with ann, so a filter on that age returning ann alone shows the tenant
  // restriction at work.
  ASSERT_TRUE(run_task(other.insert_one("people", Json::parse(R"({"name":"zed","age":30})"))).ok());

  struct Case {
    std::string filter;
    std::vector<std::string> names;
  };
  // Missing fields and JSON null both extract as SQL NULL, so x null finds ann, cy and fay but not
  // bob, whose x is the string "null". For the same reason $nin leaves out fay, who has no age.
  // Whole objects must be equal, so cy's extra zip fails the profile match while the dotted path
  // finds it. The last row's key stays inside the bound path, so its SQL text matches nothing.
  const std::vector<Case> cases = {
      {"{}", {"ann", "bob", "cy", "dee", "eve", "fay"}},
      {"{\"age\":30}", {"ann"}},
      {"{\"age\":{\"$gte\":17,\"$lt\":65.5}}", {"ann", "bob"}},
      {"{\"age\":\"40\"}", {"dee"}},
      {"{\"flag\":true}", {"ann", "dee"}},
      {"{\"flag\":false}", {"bob"}},
      {"{\"tags\":[\"a\",\"b\"]}", {"ann", "fay"}},
      {"{\"profile\":{\"city\":\"Oslo\"}}", {"ann"}},
      {"{\"profile.city\":\"Oslo\"}", {"ann", "cy"}},
      {"{\"x\":null}", {"ann", "cy", "fay"}},
      {"{\"x\":{\"$ne\":null}}", {"bob", "dee", "eve"}},
      {"{\"x\":{\"$exists\":true}}", {"bob", "dee", "eve"}},
      {"{\"x\":{\"$in\":[1,\"a\",null]}}", {"bob", "dee", "eve"}},
      {"{\"age\":{\"$nin\":[30,17]}}", {"cy", "dee", "eve"}},
      {"{\"tags\":{\"$size\":2}}", {"ann", "fay"}},
      {"{\"name\":{\"$regex\":\".*e.*\"}}", {"dee", "eve"}},
      {"{\"name\":{\"$regex\":\"b.b\"}}", {"bob"}},
      {"{\"year\":{\"$gt\":\"2024\"}}", {"fay"}},
      {"{\"$or\":[{\"age\":1},{\"name\":\"bob\"}]}", {"bob", "eve"}},
      {"{\"$and\":[{\"flag\":true},{\"tags\":{\"$size\":3}}]}", {"dee"}},
      {"{\"name\":\"zed\"}", {}},
      {"{\"_tenant_id\":\"t2\"}", {"ann", "bob", "cy", "dee", "eve", "fay"}},
      {"{\"$or\":[{\"_tenant_id\":\"x\"}]}", {"ann", "bob", "cy", "dee", "eve", "fay"}},
      {"{\"a') OR 1=1 --\":1}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto found = run_task(scoped.find("people", Json::parse(c.filter)));
    ASSERT_TRUE(found.ok()) << found.error().to_string();
    std::vector<std::string> names;
    for (const Json& d : *found) names.push_back(d["name"].get<std::string>());
    // Sorting makes the comparison independent of the order find returns, so the expected names
    // must be listed alphabetically.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
  }
  // Groups with nothing in them are refused as requests, and nothing is deleted.
  for (std::string f : {"{\"$or\":[]}", "{\"$and\":[]}"}) {
    auto r = run_task(scoped.delete_one("people", Json::parse(f)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), error::PlatformErrorKind::InvalidRequest);
  }
  // An unknown operator refuses instead of deleting the first document.
  auto refused = run_task(scoped.delete_one("people", Json::parse("{\"age\":{\"$gte \":1}}")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), error::PlatformErrorKind::InvalidRequest);
  // An empty filter selects all of this tenant's people, so a count of six confirms that none of
  // the refused deletes removed a document.
  EXPECT_EQ(run_task(scoped.find("people", Json::object()))->size(), 6u);
}

}  // namespace
}  // namespace platform::database::unified
