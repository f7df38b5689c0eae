// Answers turned into values and documents, and the document listing lines.
#include <gtest/gtest.h>

#include "cli/commands/platform/browser_support.hpp"

namespace brisendal::commands::platform {
namespace {

using common::Json;

TEST(BrowserAnswers, ValuesFromAnswers) {
  // Pairs an answer as typed with the value expected. Incomplete JSON and valid JSON followed by
  // other text both stay text as a whole, while blanks around a number are ignored. The empty
  // answer becomes an empty string, not null.
  const std::pair<std::string, Json> cases[] = {
      {"hello", Json("hello")},
      {"42", Json(42)},
      {"\"42\"", Json("42")},
      {"\"hello world\"", Json("hello world")},
      {"{\"a\":[1,null]}", Json::parse(R"({"a":[1,null]})")},
      {"null", Json()},
      {"", Json("")},
      {"{\"a\":", Json("{\"a\":")},
      {" 7 ", Json(7)},
      {"[1,2] x", Json("[1,2] x")},
      {std::string(100000, '['), Json(std::string(100000, '['))},  // deep nesting is only text
  };
  // Only the first 20 characters go into a failure message, because one answer is 100000 brackets
  // long.
  for (const auto& [answer, value] : cases) EXPECT_EQ(value_from_answer(answer), value) << answer.substr(0, 20);
}

// Only text that is not JSON gets the {"value": ...} wrapper; arrays and numbers pass through
// unchanged.
TEST(BrowserAnswers, DocumentsFromAnswers) {
  EXPECT_EQ(document_from_answer("hello"), Json::parse(R"({"value":"hello"})"));
  EXPECT_EQ(document_from_answer("[1,2]"), Json::parse("[1,2]"));
  EXPECT_EQ(document_from_answer("7"), Json(7));
  EXPECT_EQ(document_from_answer(R"({"name":"Ada"})"), Json::parse(R"({"name":"Ada"})"));
}

// Fixes the order of preference: "name" beats "_id", even when null, and "_id" beats the whole
// document. Strings keep their JSON quotes, so Ada is listed as "Ada" while 7 stands bare.
TEST(BrowserAnswers, DocumentLines) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":7,"x":1})", "  1: 7\n"},
      {R"({"_id":5})", "  1: ID=5\n"},
      {"[2]", "  1: [2]\n"},
      {R"({"name":"Ada","_id":"x"})", "  1: \"Ada\"\n"},
      {R"({"name":null})", "  1: null\n"},
      {R"({"_id":"abc"})", "  1: ID=\"abc\"\n"},
      {R"({"x":1})", "  1: {\"x\":1}\n"},
      {R"("text")", "  1: \"text\"\n"},
  };
  for (const auto& [document, line] : cases) EXPECT_EQ(document_line(1, Json::parse(document)), line) << document;
}

}  // namespace
}  // namespace brisendal::commands::platform
