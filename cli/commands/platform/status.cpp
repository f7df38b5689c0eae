/*
 * Prints a boxed table showing whether the local development server and its services are up. A
 * single health request decides all three rows; the services are not asked separately. The command
 * prints the heading, waits for the answer, then prints the table, while the functions that build
 * the text take the running, colour and emoji settings as parameters and print nothing themselves.
 */
#include "cli/commands/platform/status.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "cli/commands/platform/platform.hpp"
#include "cli/console/style.hpp"
#include "cli/console/text.hpp"
#include "cli/platform_client/platform_client.hpp"

namespace brisendal::commands::platform {
namespace {

using console::Styled;

std::string rule(const char* left, const char* middle, const char* right) {
  std::string line = left;
  // Each width is the cell's padding in status_table plus one blank on either side: 15 + 2, 11 + 2
  // and 24 + 2. Changing one means changing the other, and the column titles too.
  const int widths[] = {17, 13, 26};
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < widths[i]; ++k) line += "─";
    line += i < 2 ? middle : right;
  }
  return line + "\n";
}

}  // namespace

std::vector<ServiceStatus> service_rows(bool running, bool colors) {
  const auto state = [&](const char* up, const char* down) {
    // Colour codes become part of the status text here, so the text's byte length says nothing
    // about its width on screen.
    return running ? Styled(up).green().render(colors) : Styled(down).red().render(colors);
  };
  return {
      {"Dev Server", state("● Online", "● Offline"), kStatusUrl},
      {"KV Store", state("✓ Available", "✗ Unavailable"), "/api/kv"},
      {"Database", state("✓ Available", "✗ Unavailable"), "/api/db"},
  };
}

std::string status_heading(bool emoji) { return fmt::format("{} Platform Service Status\n\n", DATABASE.text(emoji)); }

std::string status_table(bool running, bool colors) {
  const auto rows = service_rows(running, colors);
  std::string out = rule("┌", "┬", "┐");
  out += "│ Service         │ Status      │ Endpoint                 │\n";
  out += rule("├", "┼", "┤");
  for (const auto& row : rows) {
    // Padding goes through pad_to because fmt's own width would count the colour codes as visible
    // characters.
    out += fmt::format("│ {} │ {} │ {} │\n", console::pad_to(row.name, 15), console::pad_to(row.status, 11),
                       console::pad_to(row.endpoint, 24));
  }
  out += rule("└", "┴", "┘");
  if (!running) {
    out += "\n" + Styled("Dev server is not running. Start it with: brisendal dev").yellow().render(colors) + "\n";
  }
  return out;
}

CommandTask status(bool quiet) {
  if (quiet) co_return CommandResult{};
  const platform_client::PlatformClient client(kStatusUrl);
  const std::string heading = status_heading(console::emoji_enabled());
  std::fwrite(heading.data(), 1, heading.size(), stdout);
  // Flushed so that the heading is on screen while the request is still pending.
  std::fflush(stdout);
  // Any failure to reach the server only means it is not running.
  auto health = co_await client.health();
  // The order matters: the value may be read only once ok() has confirmed there is one.
  const bool running = health.ok() && *health;
  const std::string table = status_table(running, console::colors_enabled());
  std::fwrite(table.data(), 1, table.size(), stdout);
  std::fflush(stdout);
  co_return CommandResult{};
}

}  // namespace brisendal::commands::platform
