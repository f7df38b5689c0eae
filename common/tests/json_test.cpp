#include "common/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using common::Json;

TEST(Json, KeepsKeyOrderAndPrintsDoublesWithFraction) {
  Json j = Json::object();
  j["z"] = 1;
  j["a"] = 42.0;
  j["m"] = "x";
  EXPECT_EQ(j.dump(), R"({"z":1,"a":42.0,"m":"x"})");
  auto parsed = common::parse_json(R"({"b":1,"a":[1.5,2],"c":null})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->dump(), R"({"b":1,"a":[1.5,2],"c":null})");
}

TEST(Json, StrictReaderRefusesDuplicatesWithPosition) {
  auto lenient = common::parse_json(R"({"a":1,"a":2})");
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ((*lenient)["a"], 2);

  auto strict = common::parse_json("{\n  \"a\": 1,\n  \"a\": 2\n}", {.reject_duplicate_keys = true});
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().message, "duplicate field `a`");
  EXPECT_EQ(strict.error().line, 3u);
}

TEST(Json, SyntaxErrorsAndDepthAreReportedNotThrown) {
  struct Case {
    std::string text;
    std::size_t line;
  } cases[] = {{"{", 1}, {"[1,\n2,,]", 2}, {"", 1}, {"{\"a\":1} x", 1}};
  for (const auto& c : cases) {
    auto r = common::parse_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_FALSE(r.error().message.empty());
  }
  std::string deep(10000, '[');
  auto r = common::parse_json(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

TEST(Json, SwapRemoveMovesLastKeyIntoPlace) {
  struct Case {
    std::string before, key, after;
  } cases[] = {
      {R"({"a":1,"b":2,"c":3,"d":4})", "b", R"({"a":1,"d":4,"c":3})"},
      {R"({"a":1,"b":2})", "b", R"({"a":1})"},
      {R"({"a":1})", "a", R"({})"},
  };
  for (const auto& c : cases) {
    Json j = Json::parse(c.before);
    EXPECT_TRUE(common::json_swap_remove(j, c.key));
    EXPECT_EQ(j.dump(), c.after);
  }
  Json j = Json::parse(R"({"a":1})");
  EXPECT_FALSE(common::json_swap_remove(j, "zz"));
}

// The editor keeps the order rules of operator[] and json_swap_remove, call for call.
TEST(Json, EditorKeepsTheOrderRules) {
  struct Case {
    std::string before;
    std::vector<std::pair<char, std::string>> calls;  // 's' sets the key to 0, 'r' removes it
    std::string after;
  } cases[] = {
      {R"({"a":1,"b":2,"c":3,"d":4})", {{'r', "b"}, {'s', "a"}, {'s', "e"}}, R"({"a":0,"d":4,"c":3,"e":0})"},
      {R"({"a":1,"b":2})", {{'r', "b"}, {'r', "zz"}, {'s', "b"}}, R"({"a":1,"b":0})"},
      {R"({"a":1})", {{'r', "a"}, {'s', "a"}, {'r', "a"}}, R"({})"},
      {R"({"a":1,"b":2,"c":3})", {{'r', "a"}, {'r', "c"}, {'s', "x"}, {'r', "b"}}, R"({"x":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    Json edited = Json::parse(c.before);
    Json scanned = edited;
    common::JsonObjectEditor editor(edited);
    for (const auto& [op, key] : c.calls) {
      if (op == 's') {
        editor[key] = 0;
        scanned[key] = 0;
      } else {
        EXPECT_EQ(editor.remove(key), common::json_swap_remove(scanned, key)) << key;
      }
    }
    EXPECT_EQ(edited.dump(), c.after);
    EXPECT_EQ(scanned.dump(), c.after);
    for (auto it = edited.begin(); it != edited.end(); ++it) EXPECT_EQ(editor.find(it.key()), &it.value());
    EXPECT_EQ(editor.find("zz"), nullptr);
  }
}

// On an object of n keys, n finds, n sets of present keys, n removals from the front (each moves
// the last member) and n new keys take a few steps per call: a scan per call would take n^2 / 2.
TEST(Json, EditorWorkGrowsWithTheCallsNotTheirProduct) {
  constexpr int kKeys = 100000;
  Json object = Json::object();
  // (Appended directly: the object's own operator[] scans.)
  for (int i = 0; i < kKeys; ++i) object.get_ref<Json::object_t&>().emplace_back("k" + std::to_string(i), i);
  common::JsonObjectEditor editor(object);
  for (int i = 0; i < kKeys; ++i) ASSERT_NE(editor.find("k" + std::to_string(i)), nullptr);
  for (int i = 0; i < kKeys; ++i) editor["k" + std::to_string(i)] = -i;
  for (int i = 0; i < kKeys / 2; ++i) ASSERT_TRUE(editor.remove("k" + std::to_string(i)));
  for (int i = 0; i < kKeys; ++i) editor["n" + std::to_string(i)] = i;
  EXPECT_LE(editor.steps(), 10u * kKeys);
  // Each removal from the front moved the last member into its place.
  ASSERT_EQ(object.size(), static_cast<std::size_t>(kKeys / 2 + kKeys));
  auto it = object.begin();
  for (int i = kKeys - 1; i >= kKeys / 2; --i, ++it) ASSERT_EQ(it.key(), "k" + std::to_string(i));
  EXPECT_EQ(it.key(), "n0");
}

TEST(Json, DumpReplacesInvalidUtf8) {
  Json j = std::string("a\xff" "b");
  EXPECT_EQ(common::json_dump(j), "\"a\xef\xbf\xbd" "b\"");
}

TEST(Json, OversizedIntegersAreRefusedOnlyWhenAsked) {
  struct Case {
    std::string text;
    std::string refusal;  // empty: read as written
  } cases[] = {
      {"18446744073709551615", ""},
      {"-9223372036854775808", ""},
      {"[1.5e300, 0.1, -0.0]", ""},
      {"18446744073709551616", "integer 18446744073709551616 does not fit in 64 bits"},
      {"{\"a\": [-9223372036854775809]}", "integer -9223372036854775809 does not fit in 64 bits"},
  };
  for (const auto& c : cases) {
    auto strict = common::parse_json(c.text, {.reject_oversized_integers = true});
    if (c.refusal.empty()) {
      ASSERT_TRUE(strict.ok()) << c.text;
      EXPECT_EQ(common::json_dump(*strict), common::json_dump(Json::parse(c.text))) << c.text;
    } else {
      ASSERT_FALSE(strict.ok()) << c.text;
      EXPECT_EQ(strict.error().message, c.refusal);
      // Without the option the reader rounds it into a double.
      auto lenient = common::parse_json(c.text);
      ASSERT_TRUE(lenient.ok()) << c.text;
    }
  }
  auto exact = common::parse_json("18446744073709551615", {.reject_oversized_integers = true});
  EXPECT_EQ(exact->get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_FALSE(common::parse_json("1e400").ok());  // a double out of range is no number at all
}

TEST(Json, PrettyLayoutOfRewrittenFiles) {
  auto j = common::parse_json(
      R"({"a":{},"b":[],"c":"\u00e9\u0001\"/\\\n","d":1.5,"e":[1,{"x":null,"y":true}],"f":2.0,"g":-7})");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(common::json_pretty(*j),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [],\n"
            "  \"c\": \"\xc3\xa9\\u0001\\\"/\\\\\\n\",\n"
            "  \"d\": 1.5,\n"
            "  \"e\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null,\n"
            "      \"y\": true\n"
            "    }\n"
            "  ],\n"
            "  \"f\": 2.0,\n"
            "  \"g\": -7\n"
            "}");
}

}  // namespace

namespace {

// An object of very many members reads in one linear pass (each member is found by its key set,
// not by a scan of the members before it), keeping order, and the last of repeated keys wins
// unless repeats are refused.
TEST(Json, ManyMembersKeepOrderAndRepeatRules) {
  std::string text = "{";
  for (int i = 0; i < 200000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  auto big = common::parse_json(text, {.reject_duplicate_keys = true});
  ASSERT_TRUE(big.ok());
  ASSERT_EQ(big->size(), 200000u);
  EXPECT_EQ(big->begin().key(), "k0");
  EXPECT_EQ((*big)["k199999"], 199999);
  auto last = common::parse_json(R"({"a":1,"b":{"a":5},"a":2})");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(common::json_dump(*last), R"({"a":2,"b":{"a":5}})");
  EXPECT_FALSE(common::parse_json(R"({"b":{"x":1,"x":2}})", {.reject_duplicate_keys = true}).ok());
}

}  // namespace
