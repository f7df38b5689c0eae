// The service table of `platform status` in both server states, with and without colours.
#include <gtest/gtest.h>

#include "cli/commands/platform/platform.hpp"
#include "cli/commands/platform/status.hpp"
#include "cli/console/text.hpp"

namespace brisendal::commands::platform {
namespace {

// Inner column widths are 17, 13 and 26: the padded text (15, 11 and 24) plus one space on either
// side. All four strings must change together when a column does.
const char* kTop = "┌─────────────────┬─────────────┬──────────────────────────┐\n";
const char* kHead = "│ Service         │ Status      │ Endpoint                 │\n";
const char* kMiddle = "├─────────────────┼─────────────┼──────────────────────────┤\n";
const char* kBottom = "└─────────────────┴─────────────┴──────────────────────────┘\n";

TEST(PlatformStatus, PlainTableWhenRunning) {
  // Wrapping kTop in std::string makes the first + a string concatenation; two plain char pointers
  // cannot be added.
  EXPECT_EQ(status_table(true, false), std::string(kTop) + kHead + kMiddle +
                                           "│ Dev Server      │ ● Online    │ http://localhost:3001    │\n"
                                           "│ KV Store        │ ✓ Available │ /api/kv                  │\n"
                                           "│ Database        │ ✓ Available │ /api/db                  │\n" +
                                           kBottom);
}

TEST(PlatformStatus, PlainTableWhenNotRunning) {
  // "✗ Unavailable" is wider than its column and pushes the rest of its row.
  EXPECT_EQ(status_table(false, false), std::string(kTop) + kHead + kMiddle +
                                            "│ Dev Server      │ ● Offline   │ http://localhost:3001    │\n"
                                            "│ KV Store        │ ✗ Unavailable │ /api/kv                  │\n"
                                            "│ Database        │ ✗ Unavailable │ /api/db                  │\n" +
                                            kBottom + "\nDev server is not running. Start it with: brisendal dev\n");
}

TEST(PlatformStatus, ColouredRowsLineUpWithThePlainOnes) {
  for (bool running : {true, false}) {
    const auto rows = service_rows(running, true);
    // ASSERT ends the test on a wrong count, so rows[0] below is not read from an empty vector.
    ASSERT_EQ(rows.size(), 3u);
    // The colour opens before the bullet and the reset follows the text directly, with no padding
    // inside the cell's status.
    EXPECT_EQ(rows[0].status, std::string(running ? "\x1b[32m● Online" : "\x1b[31m● Offline") + "\x1b[0m");
    const std::string coloured = status_table(running, true);
    const std::string plain = status_table(running, false);
    // Same lines on screen: every coloured line takes the columns of its plain twin.
    std::size_t a = 0, b = 0;
    // Walks both tables in step, one line per round. It relies on each line ending in a newline,
    // since ea + 1 and eb + 1 are the starts of the next lines.
    while (a < coloured.size() && b < plain.size()) {
      const auto ea = coloured.find('\n', a), eb = plain.find('\n', b);
      // Byte lengths differ by the escape sequences, so the comparison is in display columns.
      EXPECT_EQ(console::display_width(coloured.substr(a, ea - a)), console::display_width(plain.substr(b, eb - b)));
      a = ea + 1;
      b = eb + 1;
    }
  }
}

TEST(PlatformStatus, Heading) {
  // The space before "Platform" belongs to the heading itself, so it stays when the emoji is
  // dropped.
  EXPECT_EQ(status_heading(true), "🗄️   Platform Service Status\n\n");
  EXPECT_EQ(status_heading(false), " Platform Service Status\n\n");
  EXPECT_EQ(KEY.text(true), "🔑 ");
  EXPECT_EQ(CHECK.text(true), "✅ ");
}

}  // namespace
}  // namespace brisendal::commands::platform
