// `platform kv`: lists the keys of one namespace and lets the user view, edit, delete and add
// keys; every change is reported only once the server has made it.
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

// An empty namespace: offers to add a key.
common::async::Task<Step> offer_first_key(const PlatformClient& client, console::Prompter& prompter,
                                          const std::string& namespace_) {
  print("\n" + Styled("No keys found in this namespace").yellow().str() + "\n");
  auto add = prompter.confirm(PromptStyle::Colorful, "Add a new key?");
  if (!add) co_return common::Err(prompt_failed(add.error()));
  // Done rather than Cycle, since listing again would find the namespace still empty and ask the
  // same question.
  if (!*add) co_return Next::Done;
  auto key = prompter.text(PromptStyle::Plain, "Key name");
  if (!key) co_return common::Err(prompt_failed(key.error()));
  console::TextOptions value_options;
  // The inner quotes belong to the default, so pressing Enter parses as JSON and stores the string
  // hello world without quotes.
  value_options.default_text = "\"hello world\"";
  auto answer = prompter.text(PromptStyle::Plain, "Value (JSON)", value_options);
  if (!answer) co_return common::Err(prompt_failed(answer.error()));
  Json value = value_from_answer(*answer);
  auto stored = co_await client.kv_put(namespace_, *key, std::move(value));
  // The message shows the printable form of the key, while the request above used the key exactly
  // as typed.
  if (!stored) co_return refused_or_failed(fmt::format("add key '{}'", console::printable(*key)), stored.error());
  print(fmt::format("{} Added key: {}\n", CHECK.text(), Styled(console::printable(*key)).green().str()));
  co_return Next::Cycle;
}

// The actions on one key.
common::async::Task<Step> act_on_key(const PlatformClient& client, console::Prompter& prompter,
                                     const std::string& namespace_, const std::string& key) {
  // Positions in this list select the branches below, so the order and the numbers must change
  // together. Unlike in the document browser, Back here returns to the key list and does not end
  // the browser.
  const std::vector<std::string> actions = {"View", "Edit", "Delete", "← Back"};
  auto action = prompter.select(PromptStyle::Colorful, "Key: " + key, actions);
  if (!action) co_return common::Err(prompt_failed(action.error()));
  // For messages only; requests keep using the raw key, or they could address a different one.
  const std::string shown = console::printable(key);

  if (*action == 0) {  // View
    auto value = co_await client.kv_get(namespace_, key);
    // The outer result reports a failed request; the optional inside it tells whether the key
    // still exists.
    if (!value) co_return refused_or_failed(fmt::format("read key '{}'", shown), value.error());
    // Deleted meanwhile: back to the list without a word.
    if (!value->has_value()) co_return Next::Cycle;
    auto waited = show_and_wait(prompter, "Value:", **value);
    if (!waited) co_return common::Err(prompt_failed(waited.error()));
    co_return Next::Cycle;
  }
  if (*action == 1) {  // Edit
    // The value is read just before editing, as the key listing supplies only names.
    auto value = co_await client.kv_get(namespace_, key);
    if (!value) co_return refused_or_failed(fmt::format("read key '{}'", shown), value.error());
    // When the key has vanished, the editor starts from an empty JSON string instead of stopping.
    const Json current = value->value_or(Json(""));
    console::TextOptions options;
    // The default is the JSON spelling, so pressing Enter gives back the same value. A stored
    // string 42 is offered as "42" with quotes; without them value_from_answer would turn it into
    // a number.
    options.default_text = common::json_dump(current);
    auto answer = prompter.text(PromptStyle::Plain, "New value (JSON)", options);
    if (!answer) co_return common::Err(prompt_failed(answer.error()));
    Json updated = value_from_answer(*answer);
    auto stored = co_await client.kv_put(namespace_, key, std::move(updated));
    // A refused update is reported and leads back to the key list, whereas a lost connection ends
    // the browser through the same call.
    if (!stored) co_return refused_or_failed(fmt::format("update key '{}'", shown), stored.error());
    print(fmt::format("{} Updated\n", CHECK.text()));
    co_return Next::Cycle;
  }
  if (*action == 2) {  // Delete
    auto sure = prompter.confirm(PromptStyle::Plain, "Delete key '" + key + "'?");
    if (!sure) co_return common::Err(prompt_failed(sure.error()));
    // Nothing has been sent yet, so declining simply lists the keys again.
    if (!*sure) co_return Next::Cycle;
    auto removed = co_await client.kv_delete(namespace_, key);
    if (!removed) co_return refused_or_failed(fmt::format("delete key '{}'", shown), removed.error());
    print(fmt::format("{} Deleted\n", CHECK.text()));
    co_return Next::Cycle;
  }
  co_return Next::Cycle;  // Back
}

}  // namespace

// Alternates between listing the keys and running one step on the chosen key, until the user
// leaves or an error occurs. Keys are fetched anew on every pass, so edits and deletions made in a
// step are reflected in the next list.
CommandTask browse_kv(std::optional<std::string> namespace_, const std::string& url, bool quiet) {
  // Returns before any request or question, since browsing makes no sense without output.
  if (quiet) co_return CommandResult{};
  const PlatformClient client(url);
  console::Prompter prompter;
  const BrowserStart start{KEY, " KV Browser - Namespace: ", "Namespace", "demo"};
  auto started = co_await start_browser(client, prompter, std::move(namespace_), start);
  if (!started) co_return common::Err(std::move(started).error());
  // An empty optional means the server did not answer and the user has been told, so the command
  // still ends with success.
  if (!*started) co_return CommandResult{};
  const std::string name = std::move(**started);

  for (;;) {
    // Only the server's first page is shown; no cursor is followed.
    std::optional<std::string> no_prefix;
    auto listing = co_await client.kv_list(name, std::move(no_prefix));
    // There is no earlier list to fall back on, so any listing failure ends the browser, including
    // a refusal that an action would survive.
    if (!listing) co_return common::Err(request_failed("list keys", listing.error()));

    Step step = Next::Cycle;
    if (listing->result.empty()) {
      step = co_await offer_first_key(client, prompter, name);
    } else {
      std::vector<std::string> items;
      // One slot more than there are keys, for the Back entry.
      items.reserve(listing->result.size() + 1);
      for (const auto& entry : listing->result) items.push_back(entry.name);
      items.emplace_back("← Back");
      auto chosen = prompter.select(PromptStyle::Colorful, "Select a key", items);
      if (!chosen) co_return common::Err(prompt_failed(chosen.error()));
      // Back is recognised by its position and not by its text, so a key that happens to have the
      // same name can still be opened. With 3 keys the list has 4 items and index 3 is Back.
      if (*chosen == items.size() - 1) co_return CommandResult{};
      // A copy of its own, which stays alive while act_on_key holds a reference to it across its
      // requests.
      const std::string key = items[*chosen];
      step = co_await act_on_key(client, prompter, name, key);
    }
    if (!step) co_return common::Err(std::move(step).error());
    // Only offer_first_key produces Done here; act_on_key either cycles or fails.
    if (*step == Next::Done) co_return CommandResult{};
  }
}

}  // namespace brisendal::commands::platform
