// `platform db`: lists the documents of one collection (the server's first 20) and lets the user
// view, add and delete them; every change is reported only once the server has made it.
#include <fmt/format.h>

#include <cstdio>

#include "cli/commands/platform/browser_support.hpp"
#include "cli/commands/platform/platform.hpp"
#include "cli/console/style.hpp"
#include "cli/console/text.hpp"

namespace brisendal::commands::platform {
namespace {

using common::Json;
using console::PromptStyle;
using console::Styled;
using platform_client::PlatformClient;

// Offered as the default for the first document of an empty collection. It must stay valid JSON:
// otherwise accepting it with Enter would store it wrapped as {"value": text}.
inline constexpr const char* kSampleDocument = R"({"name": "John Doe", "email": "john@example.com"})";

// Shared by the empty collection, which passes a sample, and the Add action, which passes none.
// The answer cannot be malformed, because document_from_answer turns any text into a document. A
// refusal by the server still yields Next::Cycle, so the user gets the listing again.
common::async::Task<Step> add_document(const PlatformClient& client, console::Prompter& prompter,
                                       const std::string& collection, std::optional<std::string> sample) {
  console::TextOptions options;
  options.default_text = std::move(sample);
  auto answer = prompter.text(PromptStyle::Plain, "Document (JSON)", options);
  if (!answer) co_return common::Err(prompt_failed(answer.error()));
  Json document = document_from_answer(*answer);
  auto id = co_await client.db_insert_one(collection, std::move(document));
  if (!id) co_return refused_or_failed("add document", id.error());
  print(fmt::format("{} Added document with ID: {}\n", CHECK.text(), Styled(console::printable(*id)).green().str()));
  co_return Next::Cycle;
}

// Asks for a display number of the listing: 1 to `count`.
console::PromptResult<std::size_t> document_number(console::Prompter& prompter, std::string_view prompt,
                                                   std::size_t count) {
  // The check runs inside the prompt: a returned text is the complaint about the number, and
  // nullopt accepts it. Zero is refused here, which also keeps the subtraction below from wrapping
  // around.
  auto number = prompter.number(PromptStyle::Plain, prompt, [count](const std::uint64_t& n) -> std::optional<std::string> {
    if (n == 0 || n > count) return fmt::format("Please enter a number between 1 and {}", count);
    return std::nullopt;
  });
  if (!number) return common::Err(std::move(number).error());
  // Turns the displayed number into a vector index: with 5 documents, answer 5 gives index 4 and 6
  // is refused.
  return static_cast<std::size_t>(*number - 1);
}

// Runs one listing and one action. It expects at least one document, since document_number has no
// valid answer for a count of zero; browse_db handles the empty collection itself. The documents
// are borrowed and must outlive every co_await in here.
common::async::Task<Step> act_on_documents(const PlatformClient& client, console::Prompter& prompter,
                                           const std::string& collection, const std::vector<Json>& documents) {
  print(fmt::format("\nFound {} document(s):\n", documents.size()));
  std::string lines;
  // Numbering starts at 1, matching the range document_number accepts.
  for (std::size_t i = 0; i < documents.size(); ++i) lines += document_line(i + 1, documents[i]);
  print(lines);

  // The branches below compare positions in this list, so a new or moved entry means changing
  // their numbers as well. The last entry has no branch and falls through to Done.
  const std::vector<std::string> actions = {"View Document", "Add Document", "Delete Document", "← Back"};
  auto action = prompter.select(PromptStyle::Colorful, "Select action", actions);
  if (!action) co_return common::Err(prompt_failed(action.error()));

  if (*action == 0) {  // View
    auto index = document_number(prompter, "Document number", documents.size());
    if (!index) co_return common::Err(prompt_failed(index.error()));
    auto waited = show_and_wait(prompter, "Document:", documents[*index]);
    if (!waited) co_return common::Err(prompt_failed(waited.error()));
    co_return Next::Cycle;
  }
  if (*action == 1) {  // Add, without a sample
    std::optional<std::string> no_sample;
    co_return co_await add_document(client, prompter, collection, std::move(no_sample));
  }
  if (*action == 2) {  // Delete
    auto index = document_number(prompter, "Document number to delete", documents.size());
    if (!index) co_return common::Err(prompt_failed(index.error()));
    auto sure = prompter.confirm(PromptStyle::Plain, "Are you sure you want to delete this document?");
    if (!sure) co_return common::Err(prompt_failed(sure.error()));
    // Declining changes nothing and leads back to a fresh listing.
    if (!*sure) co_return Next::Cycle;
    const Json& document = documents[*index];
    // The whole document serves as the filter unless it is an object with an "_id". For example
    // {"_id":5,"name":"Ada"} is narrowed to {"_id":5}, while {"name":"Ada"} is sent as it stands.
    Json filter = document;
    if (document.is_object()) {
      if (auto id = document.find("_id"); id != document.end()) filter = Json::object({{"_id", *id}});
    }
    auto removed = co_await client.db_delete_one(collection, std::move(filter));
    if (!removed) co_return refused_or_failed("delete document", removed.error());
    print(fmt::format("{} Deleted\n", CHECK.text()));
    co_return Next::Cycle;
  }
  co_return Next::Done;  // Back
}

}  // namespace

// Each pass of the loop fetches the documents again, so an added or deleted one shows up in the
// next listing. Leaving through Back or declining to add to an empty collection is a success;
// prompt errors and failed listings are returned as errors.
CommandTask browse_db(std::optional<std::string> collection, const std::string& url, bool quiet) {
  // An interactive browser has nothing to do when quiet, so it returns before contacting the
  // server or asking anything.
  if (quiet) co_return CommandResult{};
  const PlatformClient client(url);
  console::Prompter prompter;
  const BrowserStart start{DATABASE, " Database Browser - Collection: ", "Collection", "users"};
  auto started = co_await start_browser(client, prompter, std::move(collection), start);
  if (!started) co_return common::Err(std::move(started).error());
  // Two layers are checked in turn: the Result for an error, then the optional for a server that
  // did not answer.
  if (!*started) co_return CommandResult{};
  // The name is kept in this coroutine's frame because the steps take it by reference and suspend
  // while using it.
  const std::string name = std::move(**started);

  for (;;) {
    Json filter = Json::object();
    Json options = Json::object({{"limit", 20}});
    auto documents = co_await client.db_find(name, std::move(filter), std::move(options));
    // A failed listing ends the browser even when the server merely refused it; cycling would only
    // repeat the same request.
    if (!documents) co_return common::Err(request_failed("list documents", documents.error()));

    Step step = Next::Cycle;
    if (documents->empty()) {
      print("\n" + Styled("No documents found in this collection").yellow().str() + "\n");
      auto add = prompter.confirm(PromptStyle::Colorful, "Add a new document?");
      if (!add) co_return common::Err(prompt_failed(add.error()));
      if (!*add) co_return CommandResult{};
      std::optional<std::string> sample(kSampleDocument);
      step = co_await add_document(client, prompter, name, std::move(sample));
    } else {
      step = co_await act_on_documents(client, prompter, name, *documents);
    }
    // The error must be ruled out before the step is read on the next line.
    if (!step) co_return common::Err(std::move(step).error());
    if (*step == Next::Done) co_return CommandResult{};
  }
}

}  // namespace brisendal::commands::platform
