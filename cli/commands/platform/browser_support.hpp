// What the key-value and document browsers share: the server check, the heading, turning answers
// into JSON, printing values, waiting for Enter and the errors that end a browser.
// Thread rule: called from the browser's task only; output goes to standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/console/emoji.hpp"
#include "cli/console/prompt.hpp"
#include "cli/platform_client/platform_client.hpp"
#include "common/async/task.hpp"
#include "common/error_value.hpp"
#include "common/json.hpp"

namespace brisendal::commands::platform {

inline constexpr const char* kNotRunning = "Dev server is not running. Start it with: brisendal dev";

// What a browser does after one step of its cycle: list again, or end with success.
enum class Next { Cycle, Done };
using Step = common::Result<Next, common::ErrorValue>;

// What a browser shows and asks before its first listing.
struct BrowserStart {
  const console::Emoji& emoji;
  const char* title;           // " KV Browser - Namespace: "
  const char* prompt;          // asked when no name was given: "Namespace"
  const char* default_name;    // taken for an empty answer: "demo"
};

// Checks the server (the red sentence and nothing when it does not answer), takes the given name
// or asks for one, and prints the heading. Nothing means: end with success.
common::async::Task<common::Result<std::optional<std::string>, common::ErrorValue>> start_browser(
    const platform_client::PlatformClient& client, console::Prompter& prompter, std::optional<std::string> given,
    const BrowserStart& start);

// Writes `text` to standard output as it is.
void print(std::string_view text);

// True when the server's health check answers 2xx; otherwise prints the red sentence.
common::async::Task<bool> server_answers(const platform_client::PlatformClient& client);

// The heading printed once: a line end, `emoji`, `title`, `name` in magenta, then a magenta rule.
std::string browser_heading(const console::Emoji& emoji, std::string_view title, std::string_view name);

// An answer as JSON: the value it spells, or, when it is not JSON, that text as a JSON string.
common::Json value_from_answer(const std::string& answer);
// An answer as a document: the value it spells, or, when it is not JSON, {"value": text}.
common::Json document_from_answer(const std::string& answer);

// The listing line of the document numbered `n`: its "name", else "ID=" and its "_id", else the
// whole document, as compact JSON after two blanks ("  1: \"Ada\"").
std::string document_line(std::size_t n, const common::Json& document);

// `title` in bold, the value pretty-printed, then the "Press Enter" line; waits for a line.
common::Result<void, console::PromptError> show_and_wait(console::Prompter& prompter, std::string_view title,
                                                         const common::Json& value);

// The errors that end a browser: "Failed to read an answer" and "Failed to {what}", each with its
// cause.
common::ErrorValue prompt_failed(const console::PromptError& error);
common::ErrorValue request_failed(std::string_view what, const platform_client::ClientError& error);

// After a request of one of the user's actions failed: a refusal of the server (a reply outside
// 2xx) is shown in red as "Failed to {what}: {error}" and the browser lists again; a request that
// got no reply or an unreadable one ends the browser with request_failed.
Step refused_or_failed(std::string_view what, const platform_client::ClientError& error);

}  // namespace brisendal::commands::platform
