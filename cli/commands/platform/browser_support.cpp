/*
 * Holds the steps that the interactive browsers have in common, from the first server check to the
 * errors that stop them. A browser calls start_browser once, then loops over listings and actions,
 * using the answer converters, the line formatter and show_and_wait on the way. Failures are
 * sorted here too: a prompt failure becomes an ErrorValue, while a failed request either ends the
 * browser or sends it back to its listing.
 */
#include "cli/commands/platform/browser_support.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "cli/console/style.hpp"
#include "cli/console/text.hpp"

namespace brisendal::commands::platform {

using common::Json;
using console::Styled;

// Writes by length, so the view needs no terminating zero and may contain zero bytes.
void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

common::async::Task<bool> server_answers(const platform_client::PlatformClient& client) {
  auto health = co_await client.health();
  // A failed request and a negative health answer are treated alike; the cause of the failure is
  // not shown.
  if (health.ok() && *health) co_return true;
  print(Styled(kNotRunning).red().str() + "\n");
  std::fflush(stdout);
  co_return false;
}

common::async::Task<common::Result<std::optional<std::string>, common::ErrorValue>> start_browser(
    const platform_client::PlatformClient& client, console::Prompter& prompter, std::optional<std::string> given,
    const BrowserStart& start) {
  // The empty optional inside a successful result tells the caller to stop without reporting an
  // error, since the red sentence has already been printed.
  if (!co_await server_answers(client)) co_return std::optional<std::string>{};
  std::string name;
  if (given) {
    name = std::move(*given);
  } else {
    console::TextOptions options;
    options.default_text = start.default_name;
    auto answer = prompter.text(console::PromptStyle::Colorful, start.prompt, options);
    if (!answer) co_return common::Err(prompt_failed(answer.error()));
    name = std::move(answer).value();
  }
  print(browser_heading(start.emoji, start.title, name));
  co_return std::optional<std::string>(std::move(name));
}

std::string browser_heading(const console::Emoji& emoji, std::string_view title, std::string_view name) {
  std::string rule;
  // The rule character takes several bytes in UTF-8, so it is appended as a string fifty times;
  // the string constructor that repeats a single char could not hold it.
  for (int i = 0; i < 50; ++i) rule += "━";
  // The name passes through printable before the colour is added, so the colour codes themselves
  // are left alone.
  return fmt::format("\n{}{}{}\n{}\n", emoji.text(), title, Styled(console::printable(name)).magenta().str(),
                     Styled(rule).magenta().str());
}

// Parsing comes first, so 42 becomes a number and "42" with its quotes a string, while hello fails
// to parse and is kept as text. No answer is rejected.
Json value_from_answer(const std::string& answer) {
  auto parsed = common::parse_json(answer);
  if (parsed) return std::move(parsed).value();
  return Json(answer);
}

Json document_from_answer(const std::string& answer) {
  auto parsed = common::parse_json(answer);
  // Valid JSON is not wrapped even when it is no object: 7 stays the number 7.
  if (parsed) return std::move(parsed).value();
  return Json::object({{"value", answer}});
}

std::string document_line(std::size_t n, const Json& document) {
  if (document.is_object()) {
    // The presence of the key decides, not its value, so {"name":null} is listed as null and its
    // "_id" is not looked at.
    if (auto name = document.find("name"); name != document.end())
      return fmt::format("  {}: {}\n", n, common::json_dump(*name));
    if (auto id = document.find("_id"); id != document.end())
      return fmt::format("  {}: ID={}\n", n, common::json_dump(*id));
  }
  return fmt::format("  {}: {}\n", n, common::json_dump(document));
}

common::Result<void, console::PromptError> show_and_wait(console::Prompter& prompter, std::string_view title,
                                                         const Json& value) {
  // The replace handler substitutes invalid UTF-8 in strings; the default handler would throw from
  // dump.
  print(fmt::format("\n{}\n{}\n\n{}\n", Styled(std::string(title)).bold().str(),
                    value.dump(2, ' ', false, Json::error_handler_t::replace),
                    Styled("Press Enter to continue...").dim().str()));
  console::TextOptions any;
  // Lets a bare Enter count as an answer, which is what the printed line asks for.
  any.allow_empty = true;
  auto answer = prompter.text(console::PromptStyle::Plain, "", any);
  if (!answer) return common::Err(std::move(answer).error());
  return {};
}

common::ErrorValue prompt_failed(const console::PromptError& error) {
  return common::ErrorValue("Failed to read an answer", common::ErrorValue(error.to_string()));
}

common::ErrorValue request_failed(std::string_view what, const platform_client::ClientError& error) {
  return common::ErrorValue(fmt::format("Failed to {}", what), common::ErrorValue(error.to_string()));
}

Step refused_or_failed(std::string_view what, const platform_client::ClientError& error) {
  // Only a Status error shows that the server replied and refused, so only then is it worth
  // listing again.
  if (error.kind != platform_client::ClientError::Kind::Status) return common::Err(request_failed(what, error));
  print(Styled(fmt::format("Failed to {}: {}", what, console::printable(error.to_string()))).red().str() + "\n");
  return Next::Cycle;
}

}  // namespace brisendal::commands::platform
